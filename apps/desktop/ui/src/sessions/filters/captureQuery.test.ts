import { describe, expect, test } from "vitest";

import { initialFilters } from "../filterState";
import type { SessionRow } from "../../models/session";
import { captureFilter, mergeAnswered } from "./captureQuery";
import type { FilterState } from "./filters";

const state = (over: Partial<FilterState> = {}): FilterState => ({ viewMode: "all", ...initialFilters(), ...over });

describe("a filter as a question over the whole capture", () => {
  test.each([
    { name: "no filter asks nothing", over: {}, question: null },
    { name: "search, trimmed and lower-cased", over: { searchKeyword: "  Needle " }, question: { search: "needle" } },
    { name: "the 4xx tab", over: { selectedStatusTab: "4xx" }, question: { status_range: [400, 499] } },
    {
      name: "the Other tab takes rows without a type",
      over: { selectedTab: "Other" },
      question: {
        resource_types: [
          "other",
          "binary",
          "archive",
          "report",
          "manifest",
          "unknown",
          "text",
          "form",
          "multipart",
          "",
        ],
      },
    },
    {
      name: "side lists",
      over: { selectedDomains: ["a.test"], selectedProcesses: ["curl"], selectedDevices: ["::1"] },
      question: { domains: ["a.test"], process_names: ["curl"], client_ips: ["::1"] },
    },
    { name: "the Saved pill", over: { selectedSidebarFilter: "save" }, question: { is_saved: true } },
    { name: "the Note pill", over: { selectedSidebarFilter: "notes" }, question: { has_note: true } },
    { name: "the saved view", over: { viewMode: "saved" as const }, question: { is_saved: true } },
    {
      name: "rules, DNS, methods and codes",
      over: {
        selectedMatchedRuleIds: ["r1"],
        selectedDnsSources: ["rule"],
        selectedMethods: ["POST"],
        selectedStatusCodes: ["404"],
      },
      question: { rule_ids: ["r1"], dns_sources: ["rule"], methods: ["POST"], status_codes: [404] },
    },
  ])("$name", ({ over, question }) => {
    const asked = captureFilter(state(over as Partial<FilterState>));
    expect(asked === null ? null : asked.query).toEqual(question);
  });

  test("the pinned view is asked as the filter's own flag", () => {
    expect(captureFilter(state({ viewMode: "pinned" }))).toEqual({ query: {}, pinned: true });
  });

  test("a filter only the loaded rows can answer makes no question", () => {
    expect(captureFilter(state({ searchKeyword: "x", selectedColors: ["red"] }))).toBeNull();
    expect(
      captureFilter(state({ searchKeyword: "x", durationFilter: { enabled: true, op: "gt", thresholdMs: 1 } })),
    ).toBeNull();
  });
});

describe("the answer merged with the loaded rows", () => {
  const row = (id: string, time: number, over: Partial<SessionRow> = {}): SessionRow => ({ id, time, ...over });
  const ids = (rows: SessionRow[]) => rows.map((r) => r.id);

  test("newest first; a session the store holds is shown as it holds it; the answer is checked too", () => {
    const local = [row("live", 50), row("l1", 30)];
    const answered = [row("l1", 30), row("a1", 20), row("bad", 15, { status: 0 }), row("a2", 10)];
    const loaded = new Set(["live", "l1", "gone"]);
    const merged = mergeAnswered(
      local,
      answered,
      (id) => loaded.has(id),
      (r) => r.status !== 0,
    );
    expect(ids(merged)).toEqual(["live", "l1", "a1", "a2"]);
    expect(merged[1]).toBe(local[1]);
  });

  test("a loaded session that no longer passes is not brought back by the answer", () => {
    const merged = mergeAnswered(
      [],
      [row("x", 5)],
      (id) => id === "x",
      () => true,
    );
    expect(merged).toEqual([]);
  });
});
