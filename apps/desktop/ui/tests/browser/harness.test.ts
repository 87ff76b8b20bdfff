// How the harness judges the end of a program it ran.
import { describe, expect, test } from "vitest";

import { endProblem } from "./harness";

const LOG = "2026-12-18 INFO [vantrel] 清理完成\n";
const LEAK = [
  "",
  "=================================================================",
  "==4242==ERROR: LeakSanitizer: detected memory leaks",
  "",
  "Direct leak of 64 byte(s) in 1 object(s) allocated from:",
  "    #0 0x7f in operator new(unsigned long)",
  "",
  "SUMMARY: AddressSanitizer: 64 byte(s) leaked in 1 allocation(s).",
].join("\n");
const USE_AFTER_FREE = "==17==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020\n";
const UNDEFINED = "libs/utils/url.cpp:120:9: runtime error: signed integer overflow\n";

describe("endProblem", () => {
  const cases: Array<{
    name: string;
    code: number | null;
    signal: NodeJS.Signals | null;
    killed: boolean;
    output: string;
    says: string[];
  }> = [
    { name: "a clean exit", code: 0, signal: null, killed: false, output: LOG, says: [] },
    {
      name: "a log line that names a sanitizer is no report",
      code: 0,
      signal: null,
      killed: false,
      output: `${LOG}ASAN_OPTIONS=detect_leaks=1 LeakSanitizer on\n`,
      says: [],
    },
    {
      name: "a leak at exit",
      code: 23,
      signal: null,
      killed: false,
      output: LOG + LEAK,
      says: ["exited with 23", "detected memory leaks", "SUMMARY: AddressSanitizer: 64 byte(s)"],
    },
    {
      name: "a report with a clean exit code",
      code: 0,
      signal: null,
      killed: false,
      output: USE_AFTER_FREE,
      says: ["reported a fault", "heap-use-after-free"],
    },
    {
      name: "undefined behaviour",
      code: 0,
      signal: null,
      killed: false,
      output: LOG + UNDEFINED,
      says: ["signed integer overflow"],
    },
    { name: "an exit code alone", code: 1, signal: null, killed: false, output: LOG, says: ["exited with 1"] },
    { name: "a crash", code: null, signal: "SIGSEGV", killed: false, output: LOG, says: ["ended by SIGSEGV"] },
    {
      name: "a program that had to be killed",
      code: null,
      signal: "SIGKILL",
      killed: true,
      output: LOG,
      says: ["did not exit within"],
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const problem = endProblem({ code: c.code, signal: c.signal }, c.killed, c.output);
      if (c.says.length === 0) {
        expect(problem).toBeNull();
        return;
      }
      for (const text of c.says) expect(problem).toContain(text);
      expect(problem).not.toContain("清理完成");
    });
  }
});
