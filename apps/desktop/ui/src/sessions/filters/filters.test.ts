import { describe, expect, test } from "vitest";

import { initialDurationFilter, initialSizeFilter } from "../filterState";
import type { SessionFilterState } from "../types";
import type { SessionRow } from "../../models/session";
import {
  countedOptions,
  createFilteredSelector,
  filterSessions,
  hostPart,
  isFilterActive,
  methodOf,
  resourceTypeOf,
  searchOptions,
  statusCodeOptions,
  targetAddrOf,
  totalOfCounts,
  urlPartsOf,
} from "./filters";
import { isSizePresetActive, sizeFilterFrom, sizeThresholdBytes, SIZE_PRESETS } from "./comparators";

function filters(change: Partial<SessionFilterState> = {}): SessionFilterState {
  return {
    viewMode: "all",
    selectedTab: "全部",
    selectedStatusTab: "全部",
    selectedDomains: [],
    selectedProcesses: [],
    selectedDevices: [],
    selectedStatusCodes: [],
    selectedMethods: [],
    selectedTargetAddrs: [],
    selectedResourceTypes: [],
    selectedColors: [],
    selectedUrlProtocols: [],
    selectedUrlPaths: [],
    selectedUrlPorts: [],
    selectedMatchedRuleIds: [],
    selectedDnsSources: [],
    durationFilter: { ...initialDurationFilter },
    sizeFilter: { ...initialSizeFilter },
    searchKeyword: "",
    selectedSidebarFilter: null,
    ...change,
  };
}

function row(id: string, fields: Partial<SessionRow> = {}): SessionRow {
  return { id, ...fields };
}

function response(fields: Partial<NonNullable<SessionRow["response"]>>): NonNullable<SessionRow["response"]> {
  return {
    statusCode: 200,
    headers: {},
    setCookies: [],
    isStreaming: false,
    responseCancelled: false,
    bodyTruncated: false,
    ...fields,
  };
}

function shown(rows: SessionRow[], change: Partial<SessionFilterState>): string[] {
  return filterSessions(rows, filters(change)).map((r) => r.id);
}

describe("the filter pipeline", () => {
  const json = row("json", {
    resourceType: "json",
    status: 200,
    method: "get",
    domain: "api.example.test",
    path: "/v1/users?q=1",
    url: "https://api.example.test/v1/users?q=1",
  });
  const untyped = row("untyped", {
    status: 404,
    method: "POST",
    domain: "cdn.example.test",
    url: "http://cdn.example.test:8080/a.bin",
  });
  const waiting = row("waiting", { method: "GET", domain: "slow.example.test", url: "http://slow.example.test/" });
  const html = row("html", {
    resourceType: "HTML",
    status: 301,
    method: "GET",
    domain: "www.example.test",
    processName: "curl",
    clientIp: " 10.0.0.9 ",
  });
  const rows = [json, untyped, waiting, html];

  test.each<[string, Partial<SessionFilterState>, string[]]>([
    ["no filter shows everything", {}, ["json", "untyped", "waiting", "html"]],
    // A row of type json is XHR; one without a type counts as other.
    ["tab XHR", { selectedTab: "XHR" }, ["json"]],
    ["tab Other", { selectedTab: "Other" }, ["untyped", "waiting"]],
    ["tab HTML compares lower-cased", { selectedTab: "HTML" }, ["html"]],
    // A row still waiting for its response has no status and is hidden.
    ["status tab 2xx", { selectedStatusTab: "2xx" }, ["json"]],
    ["status tab 3xx", { selectedStatusTab: "3xx" }, ["html"]],
    ["status tab 4xx", { selectedStatusTab: "4xx" }, ["untyped"]],
    ["status code list", { selectedStatusCodes: ["404", "301"] }, ["untyped", "html"]],
    ["method list is upper-cased", { selectedMethods: ["GET"] }, ["json", "waiting", "html"]],
    ["domain list", { selectedDomains: ["cdn.example.test"] }, ["untyped"]],
    ["process list", { selectedProcesses: ["curl"] }, ["html"]],
    ["device list uses the trimmed client IP", { selectedDevices: ["10.0.0.9"] }, ["html"]],
    ["search matches the domain", { searchKeyword: "  CDN " }, ["untyped"]],
    ["search matches the path", { searchKeyword: "users?q" }, ["json"]],
    ["search matches the method", { searchKeyword: "post" }, ["untyped"]],
    ["search matches the process", { searchKeyword: "cur" }, ["html"]],
    ["search matches the device IP", { searchKeyword: "10.0.0" }, ["html"]],
    ["search matches the URL", { searchKeyword: ":8080/a" }, ["untyped"]],
    ["a blank search is no filter", { searchKeyword: "   " }, ["json", "untyped", "waiting", "html"]],
    ["tests combine", { selectedMethods: ["GET"], selectedStatusTab: "2xx" }, ["json"]],
  ])("%s", (_name, change, expected) => {
    expect(shown(rows, change)).toEqual(expected);
  });

  test("the device IP falls back to the connection's", () => {
    const viaConnection = row("c", {
      connection: {
        id: "k",
        clientIp: "192.168.1.5",
        proxy_protocol: "HTTP",
        state: "Active",
        createdAt: 0,
        closedAt: null,
        closeReason: null,
      },
    });
    expect(shown([viaConnection, json], { selectedDevices: ["192.168.1.5"] })).toEqual(["c"]);
    expect(shown([viaConnection, json], { searchKeyword: "192.168" })).toEqual(["c"]);
  });

  test.each<[string, Partial<SessionRow>, boolean]>([
    // A size over 1 MB: a content-length of 2,000,000 with no body size counts.
    ["content-length 2000000", { response: response({ headers: { "Content-Length": "2000000" } }) }, true],
    [
      "body size wins over the header",
      { response: response({ bodySize: 10, headers: { "content-length": "2000000" } }) },
      false,
    ],
    ["body size above", { response: response({ bodySize: 1048577 }) }, true],
    ["neither size nor header", { response: response({}) }, false],
    ["no response", {}, false],
    ["a header that is no number", { response: response({ headers: { "content-length": "lots" } }) }, false],
  ])("size filter 大于 1 MB: %s", (_name, fields, kept) => {
    const sizeFilter = sizeFilterFrom("gt", 1, "MB");
    expect(shown([row("r", fields)], { sizeFilter })).toEqual(kept ? ["r"] : []);
  });

  test.each<[string, "gt" | "lt", number, number | undefined, boolean]>([
    ["above gt", "gt", 2000, 2500, true],
    ["equal is not gt", "gt", 2000, 2000, false],
    ["below lt", "lt", 100, 99, true],
    ["no duration", "lt", 100, undefined, false],
  ])("duration filter: %s", (_name, op, thresholdMs, durationMs, kept) => {
    expect(shown([row("r", { durationMs })], { durationFilter: { enabled: true, op, thresholdMs } })).toEqual(
      kept ? ["r"] : [],
    );
  });

  test("a disabled comparator filters nothing", () => {
    expect(shown([row("r")], { durationFilter: { enabled: false, op: "gt", thresholdMs: 1 } })).toEqual(["r"]);
  });

  test.each<[string, Partial<SessionFilterState>, string[]]>([
    ["view pinned", { viewMode: "pinned" }, ["pinned"]],
    ["view saved", { viewMode: "saved" }, ["saved", "noted", "coloured"]],
    ["sidebar colors", { selectedSidebarFilter: "colors" }, ["coloured"]],
    ["sidebar notes", { selectedSidebarFilter: "notes" }, ["noted"]],
    ["sidebar save", { selectedSidebarFilter: "save" }, ["saved", "noted", "coloured"]],
    ["colour list, trimmed", { selectedColors: ["rgba(1, 2, 3, 0.16)"] }, ["coloured"]],
  ])("marks: %s", (_name, change, expected) => {
    const marked = [
      row("pinned", { pinned: true }),
      row("saved", { saved: true }),
      row("noted", { note: " keep " }),
      row("coloured", { colors: " rgba(1, 2, 3, 0.16) " }),
      row("blank", { notes: "  ", colors: "" }),
    ];
    expect(shown(marked, change)).toEqual(expected);
  });

  test.each<[string, Partial<SessionFilterState>, string[]]>([
    ["matched rule ids", { selectedMatchedRuleIds: ["rule_b"] }, ["ruled"]],
    ["dns source from the dns record", { selectedDnsSources: ["rule"] }, ["ruled"]],
    ["dns source from the list row's name, mapped", { selectedDnsSources: ["global_config"] }, ["listed"]],
  ])("rules and DNS: %s", (_name, change, expected) => {
    const ruled = row("ruled", {
      matched_rules: [
        { rule_id: "rule_a", matched_conditions: [], action_type: "forward" },
        { rule_id: " rule_b ", matched_conditions: [], action_type: "delay" },
      ],
      dns: { domain: "a", ip: "1.2.3.4", duration_ms: 1, source: "rule" },
    });
    const listed = row("listed", { dns_source: "GlobalConfig" });
    const none = row("none");
    expect(shown([ruled, listed, none], change)).toEqual(expected);
  });

  test.each<[string, Partial<SessionRow>, string]>([
    [
      "the upstream proxy's ip and port",
      { downstream_proxy_ip: "10.1.1.1", downstream_proxy_port: "3128", server_ip: "1.1.1.1" },
      "10.1.1.1",
    ],
    ["the upstream proxy address", { downstreamProxyAddr: "proxy.test:8080", serverAddr: "1.1.1.1:443" }, "proxy.test"],
    ["the server ip", { server_ip: "93.184.216.34", serverAddr: "9.9.9.9:80" }, "93.184.216.34"],
    ["the server address's host", { serverAddr: "[2001:db8::1]:443" }, "2001:db8::1"],
    ["nothing known", {}, ""],
  ])("target address: %s", (_name, fields, expected) => {
    expect(targetAddrOf(row("r", fields))).toBe(expected);
  });

  test("a row without a target address fails the target list", () => {
    expect(shown([row("a", { serverAddr: "1.1.1.1:443" }), row("b")], { selectedTargetAddrs: ["1.1.1.1"] })).toEqual([
      "a",
    ]);
  });

  test.each<[string, string]>([
    ["example.test:443", "example.test"],
    ["[::1]:8080", "::1"],
    ["[::1]", "::1"],
    ["2001:db8::1", "2001:db8::1"],
    ["10.0.0.1", "10.0.0.1"],
  ])("host part of %s", (address, host) => {
    expect(hostPart(address)).toBe(host);
  });

  test("a CONNECT row's method is CONNECT", () => {
    expect(methodOf(row("t", { protocol: "CONNECT", method: "" }))).toBe("CONNECT");
    expect(
      shown([row("t", { protocol: "CONNECT" }), row("g", { method: "get" })], { selectedMethods: ["CONNECT"] }),
    ).toEqual(["t"]);
  });

  test("the resource type list reads the response's type when the row has none", () => {
    const typed = row("r", { response: response({ bodyType: "image" }) });
    expect(resourceTypeOf(typed)).toBe("image");
    expect(shown([typed, row("none")], { selectedResourceTypes: ["image"] })).toEqual(["r"]);
  });

  test.each<[string, Partial<SessionRow>, { protocol: string; host: string; path: string; port: string }]>([
    [
      "from the URL",
      { url: "http://a.test:8080/x?y=1" },
      { protocol: "http", host: "a.test", path: "/x?y=1", port: "8080" },
    ],
    [
      "the row's own parts first",
      { url: "https://a.test/x", protocol: "https", domain: "b.test", path: "/p" },
      { protocol: "https", host: "b.test", path: "/p", port: "" },
    ],
    ["an IPv6 host", { url: "http://[::1]:9000/" }, { protocol: "http", host: "::1", path: "/", port: "9000" }],
    ["not an http URL", { url: "example.test:443" }, { protocol: "", host: "", path: "", port: "" }],
    // A port written in the URL counts even when it is the scheme's default.
    [
      "an explicit default port",
      { url: "http://a.test:80/x" },
      { protocol: "http", host: "a.test", path: "/x", port: "80" },
    ],
    [
      "user-info is not the host",
      { url: "http://user:pw@a.test/" },
      { protocol: "http", host: "a.test", path: "/", port: "" },
    ],
  ])("URL parts %s", (_name, fields, parts) => {
    expect(urlPartsOf(row("r", fields))).toEqual(parts);
  });

  test("the URL lists each need the part present and listed", () => {
    const a = row("a", { url: "http://a.test:8080/x" });
    const b = row("b", { url: "https://b.test/y" });
    expect(shown([a, b], { selectedUrlPorts: ["8080"] })).toEqual(["a"]);
    expect(shown([a, b], { selectedUrlProtocols: ["https"] })).toEqual(["b"]);
    expect(shown([a, b], { selectedUrlProtocols: ["http"], selectedUrlPaths: ["/y"] })).toEqual([]);
  });
});

describe("whether a filter is active", () => {
  test.each<[string, Partial<SessionFilterState>, boolean]>([
    ["initial state", {}, false],
    ["blank search", { searchKeyword: "  " }, false],
    ["search", { searchKeyword: "x" }, true],
    ["view mode", { viewMode: "pinned" }, true],
    ["tab", { selectedTab: "JS" }, true],
    ["status tab", { selectedStatusTab: "5xx" }, true],
    ["a list", { selectedUrlPorts: ["80"] }, true],
    ["a comparator", { durationFilter: { enabled: true, op: "gt", thresholdMs: 2000 } }, true],
    ["a sidebar filter", { selectedSidebarFilter: "notes" }, true],
  ])("%s", (_name, change, active) => {
    expect(isFilterActive(filters(change))).toBe(active);
  });
});

describe("the memoised selector", () => {
  test("the same rows and filters give the same array; a changed row is tested again", () => {
    const select = createFilteredSelector();
    const a = row("a", { method: "GET" });
    const b = row("b", { method: "POST" });
    const state = filters({ selectedMethods: ["GET"] });
    const rows = [a, b];
    const first = select(rows, state);
    expect(first.map((r) => r.id)).toEqual(["a"]);
    // An equal filter state from another store snapshot: still the same answer.
    expect(select(rows, { ...state })).toBe(first);
    const changed = { ...b, method: "GET" };
    expect(select([a, changed], state).map((r) => r.id)).toEqual(["a", "b"]);
    expect(select([a, changed], filters({ selectedMethods: ["POST"] }))).toEqual([]);
  });

  test("without a filter the rows come back as they are", () => {
    const rows = [row("a")];
    expect(createFilteredSelector()(rows, filters())).toBe(rows);
  });
});

describe("option lists", () => {
  test("counted options: trimmed, non-empty, by count then label", () => {
    const rows = [
      row("1", { method: "post" }),
      row("2", { method: "GET" }),
      row("3", { method: "get" }),
      row("4", { protocol: "CONNECT" }),
      row("5", { method: "DELETE" }),
    ];
    expect(countedOptions(rows, methodOf)).toEqual([
      { value: "GET", label: "GET", count: 2 },
      { value: "CONNECT", label: "CONNECT", count: 1 },
      { value: "DELETE", label: "DELETE", count: 1 },
      { value: "POST", label: "POST", count: 1 },
    ]);
  });

  test("status codes ascend by code, without rows that have none", () => {
    const rows = [
      row("1", { status: 404 }),
      row("2", { status: 200 }),
      row("3", { status: 200 }),
      row("4"),
      row("5", { response: response({ statusCode: 101 }) }),
    ];
    expect(statusCodeOptions(rows).map((item) => [item.value, item.count])).toEqual([
      ["101", 1],
      ["200", 2],
      ["404", 1],
    ]);
  });

  test("searching options matches label or value, ignoring case", () => {
    const items = [
      { value: "javascript", label: "JS", count: 1 },
      { value: "json", label: "JSON", count: 1 },
      { value: "image", label: "Image", count: 1 },
    ];
    expect(searchOptions(items, "js").map((i) => i.value)).toEqual(["javascript", "json"]);
    expect(searchOptions(items, "SCRIPT").map((i) => i.value)).toEqual(["javascript"]);
    expect(searchOptions(items, " ")).toBe(items);
  });

  test("the total of counts", () => {
    expect(
      totalOfCounts([
        { value: "a", label: "a", count: 3 },
        { value: "b", label: "b", count: 4 },
      ]),
    ).toBe(7);
    expect(totalOfCounts([])).toBe(0);
  });
});

describe("size thresholds", () => {
  test.each<[number, "KB" | "MB", number]>([
    [100, "KB", 102400],
    [1, "MB", 1048576],
    [1.5, "KB", 1536],
    [0.0001, "KB", 0],
    [-3, "MB", 0],
  ])("%s %s is %s bytes", (value, unit, bytes) => {
    expect(sizeThresholdBytes(value, unit)).toBe(bytes);
  });

  test("a preset is active only while exactly it is set", () => {
    const twoMb = SIZE_PRESETS[2]!;
    expect(isSizePresetActive(sizeFilterFrom("gt", 2, "MB"), twoMb)).toBe(true);
    expect(isSizePresetActive(sizeFilterFrom("lt", 2, "MB"), twoMb)).toBe(false);
    expect(isSizePresetActive(sizeFilterFrom("gt", 2048, "KB"), twoMb)).toBe(false);
    expect(isSizePresetActive({ ...sizeFilterFrom("gt", 2, "MB"), enabled: false }, twoMb)).toBe(false);
  });
});
