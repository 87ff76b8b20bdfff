import { describe, expect, it } from "vitest";

import type { BreakpointHitEvent } from "../platform/bindings";
import {
  buildPatch,
  decideKind,
  decision,
  headersToText,
  initialEdits,
  initialSessionId,
  loadedBody,
  looksBinary,
  methodChoices,
  parseHeaderText,
  patchProblems,
  snapshotBody,
} from "./model";
import { countdown } from "../models/breakpointCountdown";
import type { Edits } from "./model";

const edits = (change: Partial<Edits> = {}): Edits => ({
  method: "GET",
  url: "",
  statusCode: "",
  statusMessage: "",
  headersText: "",
  body: "",
  bodyIsBinary: false,
  ...change,
});

function hit(change: Partial<BreakpointHitEvent> = {}): BreakpointHitEvent {
  return {
    hit_id: "h1",
    session_id: "s1",
    rule_id: "rule_1",
    rule_name: "Rule one",
    stage: "request",
    priority: 0,
    timeout_sec: 60,
    timestamp_ms: 1_000_000,
    request: {
      method: "post",
      url: "http://a.test/x",
      headers: [{ name: "Host", value: "a.test" }],
      body_kind: "text",
      body_text: "hi",
    },
    ...change,
  };
}

describe("countdown", () => {
  it.each([
    // [timeout_sec, elapsed ms, seconds, progress]
    [60, 59_200, 1, 800 / 60_000],
    [60, 0, 60, 1],
    [60, 60_000, 0, 0],
    [60, 120_000, 0, 0],
    [60, -5_000, 60, 1], // a time stamp ahead of the clock counts as just now
    [0, 0, 1, 1], // at least one millisecond of time-out
  ])("timeout %is, %i ms elapsed: %is left", (timeout, elapsed, seconds, progress) => {
    const result = countdown(1_000_000, timeout, 1_000_000 + elapsed);
    expect(result.seconds).toBe(seconds);
    expect(result.progress).toBeCloseTo(progress, 5);
  });
});

describe("header text", () => {
  it("shows list and object forms one line each, skipping blank names", () => {
    expect(
      headersToText([
        { name: "A", value: "1" },
        { name: " ", value: "x" },
        { name: "B", value: "" },
      ]),
    ).toBe("A: 1\nB: ");
    expect(headersToText({ "Content-Type": "text/plain", "X-N": 2 })).toBe("Content-Type: text/plain\nX-N: 2");
    expect(headersToText(null)).toBe("");
  });

  it.each([
    ["X-Test: 1", [{ name: "X-Test", value: "1" }]],
    ["  X-Test :  1  ", [{ name: "X-Test", value: "1" }]],
    ["A: b:c", [{ name: "A", value: "b:c" }]],
    [": no-name", []],
    ["no colon at all", []],
    ["   : blank name", []],
    [
      "A: 1\r\nB: 2\rC: 3\n\n  \nD:",
      [
        { name: "A", value: "1" },
        { name: "B", value: "2" },
        { name: "C", value: "3" },
        { name: "D", value: "" },
      ],
    ],
    [
      "X-A: one\rinjected: yes",
      [
        { name: "X-A", value: "one" },
        { name: "injected", value: "yes" },
      ],
    ],
  ])("%j becomes %j", (text, expected) => {
    expect(parseHeaderText(text)).toEqual(expected);
  });

  it.each([
    ["Bad Name: x", "请求头名称无效：Bad Name"],
    ["X-Ctl: a\u0000b", "请求头 X-Ctl 的值含有控制字符"],
    ["名字: x", "请求头名称无效：名字"],
  ])("%j cannot go on the wire", (text, problem) => {
    expect(patchProblems("response", edits({ headersText: text }))).toEqual([problem]);
  });

  it("a tab in a value is fine", () => {
    expect(patchProblems("request", edits({ headersText: "X-T: a\tb\nX-Test: 1" }))).toEqual([]);
  });

  it.each([
    ["", true],
    ["http://a.test/x?y=1", true],
    ["https://a.test", true],
    ["/only/a/path", true],
    ["not a url", false],
    ["ftp://a.test/x", false],
    ["http://a.test/x y", false],
    ["http://a.test/\u0000", false],
    ["a.test/x", false],
  ])("request URL %j can be sent: %s", (url, ok) => {
    expect(patchProblems("request", edits({ url })).length === 0).toBe(ok);
  });
});

describe("body kind", () => {
  const enc = (bytes: number[]) => btoa(String.fromCharCode(...bytes));

  it.each([
    // [explicit, content type, text, bytes, kind]
    ["binary", "text/plain", "x", null, "binary"],
    ["unknown", "", "", new Uint8Array(0), "empty"],
    [null, "image/png", "", new Uint8Array([1, 2]), "binary"],
    [null, "text/plain", "", new Uint8Array([0, 65]), "binary"],
    [null, "application/json", "", new Uint8Array([123, 125]), "text"],
    [null, "", "", null, "empty"],
    [null, "application/pdf", "%PDF", null, "binary"],
    [null, "application/problem+json", "{}", null, "text"],
    [null, "application/x-unknown", "abc", null, "text"],
  ] as const)("%s %s %j -> %s", (explicit, type, text, bytes, kind) => {
    expect(decideKind(explicit, type, text, bytes as Uint8Array | null)).toBe(kind);
  });

  it("binary-looking bytes: a zero, or more than 30 % control bytes among the first 1024", () => {
    expect(looksBinary(new Uint8Array([65, 0, 65]))).toBe(true);
    expect(looksBinary(new Uint8Array([1, 2, 3, 65, 65, 65, 65, 65, 65, 65]))).toBe(false); // exactly 30 %
    expect(looksBinary(new Uint8Array([1, 2, 3, 4, 65, 65, 65, 65, 65, 65]))).toBe(true);
    expect(looksBinary(new Uint8Array([9, 10, 13, 65]))).toBe(false); // tab, LF, CR are text
    const late = new Uint8Array(2000).fill(65);
    late[1500] = 0;
    expect(looksBinary(late)).toBe(false);
  });

  it("reads the content type from the headers when the snapshot has none, lower-cased and cut at ';'", () => {
    const view = snapshotBody({
      headers: [{ name: "content-TYPE", value: "Image/PNG; q=1" }],
      body_base64: enc([1, 2, 3]),
    });
    expect(view.contentType).toBe("image/png");
    expect(view.kind).toBe("binary");
    expect(view.complete).toBe(false);
  });

  it("a snapshot is complete with a known kind, its text, and bytes when binary", () => {
    expect(snapshotBody({ body_kind: "text", body_text: "a" }).complete).toBe(true);
    expect(snapshotBody({ body_kind: "binary", body_text: "", body_base64: enc([0, 1]) }).complete).toBe(true);
    expect(snapshotBody({ body_kind: "binary", body_text: "" }).complete).toBe(false);
    expect(snapshotBody({ body_kind: "text" }).complete).toBe(false);
    expect(snapshotBody({ body_kind: "text", body_text: "a", body_base64: "%%%" }).bytes).toBeNull();
  });

  it("the loaded bytes decide again", () => {
    const snapshot = snapshotBody({ body_kind: "unknown", content_type: "text/plain", body_text: "" });
    expect(loadedBody(snapshot, new TextEncoder().encode("héllo"))).toMatchObject({ kind: "text", text: "héllo" });
    expect(loadedBody(snapshot, new Uint8Array([0, 1, 2]))).toMatchObject({ kind: "binary" });
    expect(loadedBody(snapshot, new Uint8Array(0))).toMatchObject({ kind: "empty", text: "" });
  });
});

describe("the patch", () => {
  it("request: method, url, headers and body; empty values left out", () => {
    expect(
      buildPatch("request", edits({ method: "PUT", url: " http://a.test/y ", headersText: "X-Test: 1", body: "new" })),
    ).toEqual({
      method: "PUT",
      url: "http://a.test/y",
      headers: [{ name: "X-Test", value: "1" }],
      body: "new",
    });
    expect(buildPatch("request", edits({ method: "GET", url: "", headersText: ":x\n\n" }))).toEqual({ method: "GET" });
  });

  it.each([
    ["", undefined],
    ["0", undefined],
    ["abc", undefined],
    ["20x", undefined],
    [" 418 ", 418],
  ])("response status %j sends status_code %s", (code, expected) => {
    const patch = buildPatch("response", edits({ statusCode: code, statusMessage: "" }));
    expect(patch.status_code).toBe(expected);
    expect("method" in patch || "url" in patch || "status_message" in patch).toBe(false);
  });

  it("a binary body is never sent back", () => {
    expect(buildPatch("response", edits({ statusCode: "200", body: "ignored", bodyIsBinary: true }))).toEqual({
      status_code: 200,
    });
  });

  it("only continue_with_patch carries a patch", () => {
    const held = hit();
    expect(decision(held, "continue", edits({ body: "x" }))).toEqual({ hit_id: "h1", action: "continue", patch: null });
    expect(decision(held, "abort", null)).toEqual({ hit_id: "h1", action: "abort", patch: null });
    expect(decision(held, "continue_with_patch", edits({ body: "x" })).patch).toEqual({ method: "GET", body: "x" });
  });
});

describe("the window's starting values", () => {
  it("edits start from the held request, the method upper-cased, an absent URL empty", () => {
    const held = hit();
    expect(initialEdits(held, snapshotBody(held.request))).toMatchObject({
      method: "POST",
      url: "http://a.test/x",
      headersText: "Host: a.test",
      body: "hi",
    });
    const noUrl = hit({ request: { method: "GET", url: "", headers: [], body_kind: "empty" } });
    expect(buildPatch("request", initialEdits(noUrl, snapshotBody(noUrl.request)))).not.toHaveProperty("url");
  });

  it("the method list adds an unusual current method", () => {
    expect(methodChoices("get")).toEqual(["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"]);
    expect(methodChoices("propfind").at(-1)).toBe("PROPFIND");
  });

  it.each([
    ['{"sessionId":"s9"}', "s9"],
    [{ sessionId: "s8" }, "s8"],
    ["s7", "s7"],
    ['"s6"', "s6"],
    ["{}", null],
    [undefined, null],
    ["", null],
  ])("initial payload %j selects %s", (payload, expected) => {
    expect(initialSessionId(payload)).toBe(expected);
  });
});
