// The filter pipeline over the loaded rows and the option lists of the header
// filters. Pure functions: the hook and the components only call these.
import { resourceTypeFor } from "../rowMapping";
import { isSessionSaved } from "../saved";
import { parseUrlParts } from "../stats";
import type { UrlParts } from "../stats";
import type { SessionFilterState, StatItem } from "../types";
import type { SessionRow } from "../../models/session";
import { ALL_TAB, HTTP_STATUS_TABS, TAB_RESOURCE_TYPE_MAP } from "./constants";

function text(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

function finite(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

// ---- What the tests read of a row -------------------------------------------

// The trimmed client IP of the row, else its connection's, else empty.
export function deviceIpOf(row: SessionRow): string {
  return text(row.clientIp) || text(row.connection?.clientIp) || "";
}

const DNS_SOURCE_NAMES: Readonly<Record<string, string>> = {
  GlobalConfig: "global_config",
  Rule: "rule",
  SystemResolver: "system_resolver",
};

export function dnsSourceOf(row: SessionRow): string | undefined {
  const raw = text(row.dns?.source) || text(row.dns_source);
  if (raw === "") return undefined;
  return DNS_SOURCE_NAMES[raw] ?? raw;
}

export function statusOf(row: SessionRow): number | undefined {
  return finite(row.status) ?? finite(row.response?.statusCode);
}

export function methodOf(row: SessionRow): string {
  if (text(row.protocol).toUpperCase() === "CONNECT") return "CONNECT";
  return text(row.method).toUpperCase();
}

// The host of "host:port", "[v6]:port", "[v6]" or a bare address.
export function hostPart(address: string): string {
  const value = address.trim();
  if (value.startsWith("[")) {
    const end = value.indexOf("]");
    return end > 0 ? value.slice(1, end) : value;
  }
  const colon = value.lastIndexOf(":");
  // More than one colon and no brackets: an IPv6 address without a port.
  if (colon < 0 || value.indexOf(":") !== colon) return value;
  return value.slice(0, colon);
}

// The upstream proxy's host when the session went through one, else the
// server's; empty when neither is known.
export function targetAddrOf(row: SessionRow): string {
  const proxyIp = text(row.downstream_proxy_ip);
  const proxyPort = text(row.downstream_proxy_port);
  const proxy =
    proxyIp !== "" ? (proxyPort !== "" ? `${proxyIp}:${proxyPort}` : proxyIp) : text(row.downstreamProxyAddr);
  if (proxy !== "") return hostPart(proxy);
  const server = text(row.server_ip) || text(row.serverAddr);
  return server === "" ? "" : hostPart(server);
}

export function resourceTypeOf(row: SessionRow): string {
  return text(row.resourceType) || (resourceTypeFor(row.response?.bodyType, row.response?.headers) ?? "");
}

function headerValue(headers: Record<string, string> | undefined, name: string): string | undefined {
  if (!headers) return undefined;
  for (const key of Object.keys(headers)) if (key.toLowerCase() === name) return headers[key];
  return undefined;
}

// The response body size, else its "content-length" header read as a number.
export function sizeOf(row: SessionRow): number | undefined {
  const size = finite(row.response?.bodySize);
  if (size !== undefined) return size;
  const header = headerValue(row.response?.headers, "content-length");
  if (header === undefined || header.trim() === "") return undefined;
  return finite(Number(header));
}

export function noteOf(row: SessionRow): string {
  return text(row.notes !== undefined ? row.notes : row.note);
}

export function matchedRuleIdsOf(row: SessionRow): string[] {
  const ids: string[] = [];
  for (const rule of row.matched_rules ?? []) {
    const id = typeof rule === "string" ? text(rule) : text((rule as { rule_id?: unknown } | null)?.rule_id);
    if (id !== "") ids.push(id);
  }
  return ids;
}

// The URL parts the store counts its protocol, path and port lists by; the
// URL lists filter by the same parts.
export function urlPartsOf(row: SessionRow): UrlParts {
  return parseUrlParts(row);
}

// ---- Search text ------------------------------------------------------------

// Rows are replaced, never changed in place, when they merge, so a row object
// keeps its text for its life.
const searchTexts = new WeakMap<SessionRow, string>();

export function searchTextOf(row: SessionRow): string {
  let value = searchTexts.get(row);
  if (value === undefined) {
    value = [row.domain, row.path, row.method, row.processName, deviceIpOf(row), row.url]
      .map((part) => (typeof part === "string" ? part : ""))
      .join("\n")
      .toLowerCase();
    searchTexts.set(row, value);
  }
  return value;
}

// ---- The pipeline -----------------------------------------------------------

export type FilterState = SessionFilterState;

export const FILTER_KEYS = [
  "viewMode",
  "selectedTab",
  "selectedStatusTab",
  "selectedDomains",
  "selectedProcesses",
  "selectedDevices",
  "selectedStatusCodes",
  "selectedMethods",
  "selectedTargetAddrs",
  "selectedResourceTypes",
  "selectedColors",
  "selectedUrlProtocols",
  "selectedUrlPaths",
  "selectedUrlPorts",
  "selectedMatchedRuleIds",
  "selectedDnsSources",
  "durationFilter",
  "sizeFilter",
  "searchKeyword",
  "selectedSidebarFilter",
] as const satisfies readonly (keyof SessionFilterState)[];

export function pickFilterState(state: SessionFilterState): FilterState {
  const picked = {} as Record<string, unknown>;
  for (const key of FILTER_KEYS) picked[key] = state[key];
  return picked as unknown as FilterState;
}

export function sameFilterState(a: FilterState, b: FilterState): boolean {
  for (const key of FILTER_KEYS) if (a[key] !== b[key]) return false;
  return true;
}

export function isFilterActive(state: FilterState): boolean {
  return (
    state.viewMode !== "all" ||
    state.selectedTab !== ALL_TAB ||
    state.selectedStatusTab !== ALL_TAB ||
    state.selectedDomains.length > 0 ||
    state.selectedProcesses.length > 0 ||
    state.selectedDevices.length > 0 ||
    state.selectedStatusCodes.length > 0 ||
    state.selectedMethods.length > 0 ||
    state.selectedTargetAddrs.length > 0 ||
    state.selectedResourceTypes.length > 0 ||
    state.selectedColors.length > 0 ||
    state.selectedUrlProtocols.length > 0 ||
    state.selectedUrlPaths.length > 0 ||
    state.selectedUrlPorts.length > 0 ||
    state.selectedMatchedRuleIds.length > 0 ||
    state.selectedDnsSources.length > 0 ||
    state.durationFilter.enabled ||
    state.sizeFilter.enabled ||
    state.selectedSidebarFilter !== null ||
    state.searchKeyword.trim() !== ""
  );
}

export type RowTest = (row: SessionRow) => boolean;

function inList(list: readonly string[]): (value: string) => boolean {
  if (list.length < 8) return (value) => list.includes(value);
  const set = new Set(list);
  return (value) => set.has(value);
}

function compare(op: "gt" | "lt", value: number, threshold: number): boolean {
  return op === "lt" ? value < threshold : value > threshold;
}

// The active tests of the filter state, in the pipeline's order; a row is
// shown when it passes all of them.
export function buildRowTests(state: FilterState): RowTest[] {
  const tests: RowTest[] = [];
  if (state.selectedDomains.length > 0) {
    const has = inList(state.selectedDomains);
    tests.push((row) => has(row.domain ?? ""));
  }
  if (state.selectedProcesses.length > 0) {
    const has = inList(state.selectedProcesses);
    tests.push((row) => typeof row.processName === "string" && has(row.processName));
  }
  if (state.selectedDevices.length > 0) {
    const has = inList(state.selectedDevices);
    tests.push((row) => has(deviceIpOf(row)));
  }
  if (state.viewMode === "pinned") tests.push((row) => row.pinned === true);
  if (state.viewMode === "saved") tests.push((row) => isSessionSaved(row));
  if (state.selectedSidebarFilter === "colors") tests.push((row) => text(row.colors) !== "");
  if (state.selectedSidebarFilter === "notes") tests.push((row) => noteOf(row) !== "");
  if (state.selectedSidebarFilter === "save") tests.push((row) => isSessionSaved(row));
  if (state.selectedMatchedRuleIds.length > 0) {
    const has = inList(state.selectedMatchedRuleIds);
    tests.push((row) => matchedRuleIdsOf(row).some(has));
  }
  if (state.selectedDnsSources.length > 0) {
    const has = inList(state.selectedDnsSources);
    tests.push((row) => {
      const source = dnsSourceOf(row);
      return source !== undefined && has(source);
    });
  }
  if (state.selectedTab !== ALL_TAB) {
    const admitted = TAB_RESOURCE_TYPE_MAP[state.selectedTab] ?? [];
    tests.push((row) => admitted.includes(resourceTypeOf(row).toLowerCase() || "other"));
  }
  if (state.selectedStatusCodes.length > 0) {
    const has = inList(state.selectedStatusCodes.map(String));
    tests.push((row) => {
      const status = statusOf(row);
      return status !== undefined && has(String(status));
    });
  }
  if (state.selectedMethods.length > 0) {
    const has = inList(state.selectedMethods);
    tests.push((row) => has(methodOf(row)));
  }
  if (state.selectedTargetAddrs.length > 0) {
    const has = inList(state.selectedTargetAddrs);
    tests.push((row) => {
      const addr = targetAddrOf(row);
      return addr !== "" && has(addr);
    });
  }
  if (state.selectedResourceTypes.length > 0) {
    const has = inList(state.selectedResourceTypes);
    tests.push((row) => {
      const type = resourceTypeOf(row);
      return type !== "" && has(type);
    });
  }
  if (state.selectedColors.length > 0) {
    const has = inList(state.selectedColors);
    tests.push((row) => {
      const color = text(row.colors);
      return color !== "" && has(color);
    });
  }
  const protocols = state.selectedUrlProtocols;
  const paths = state.selectedUrlPaths;
  const ports = state.selectedUrlPorts;
  if (protocols.length > 0 || paths.length > 0 || ports.length > 0) {
    const hasProtocol = inList(protocols);
    const hasPath = inList(paths);
    const hasPort = inList(ports);
    tests.push((row) => {
      const parts = urlPartsOf(row);
      if (protocols.length > 0 && (parts.protocol === "" || !hasProtocol(parts.protocol))) return false;
      if (paths.length > 0 && (parts.path === "" || !hasPath(parts.path))) return false;
      if (ports.length > 0 && (parts.port === "" || !hasPort(parts.port))) return false;
      return true;
    });
  }
  if (state.durationFilter.enabled) {
    const { op, thresholdMs } = state.durationFilter;
    tests.push((row) => {
      const duration = finite(row.durationMs);
      return duration !== undefined && compare(op, duration, thresholdMs);
    });
  }
  if (state.sizeFilter.enabled) {
    const { op, thresholdBytes } = state.sizeFilter;
    tests.push((row) => {
      const size = sizeOf(row);
      return size !== undefined && compare(op, size, thresholdBytes);
    });
  }
  if (state.selectedStatusTab !== ALL_TAB) {
    const range = HTTP_STATUS_TABS.find((tab) => tab.label === state.selectedStatusTab);
    tests.push((row) => {
      const status = statusOf(row);
      return range !== undefined && status !== undefined && status >= range.min && status <= range.max;
    });
  }
  const keyword = state.searchKeyword.trim().toLowerCase();
  if (keyword !== "") tests.push((row) => searchTextOf(row).includes(keyword));
  return tests;
}

export function passes(row: SessionRow, tests: readonly RowTest[]): boolean {
  for (const test of tests) if (!test(row)) return false;
  return true;
}

export function filterSessions(rows: SessionRow[], state: FilterState): SessionRow[] {
  const tests = buildRowTests(state);
  if (tests.length === 0) return rows;
  return rows.filter((row) => passes(row, tests));
}

// Keeps the last answer: the same rows and filter state give the same array,
// so a store change elsewhere costs a comparison of fields. When only rows
// changed, the rows that stayed the same objects reuse their earlier verdict.
export function createFilteredSelector() {
  let lastRows: SessionRow[] | null = null;
  let lastState: FilterState | null = null;
  let lastResult: SessionRow[] = [];
  let tests: RowTest[] = [];
  let verdicts = new WeakMap<SessionRow, boolean>();
  return (rows: SessionRow[], state: FilterState): SessionRow[] => {
    const sameState = lastState !== null && sameFilterState(lastState, state);
    if (sameState && rows === lastRows) return lastResult;
    if (!sameState) {
      tests = buildRowTests(state);
      verdicts = new WeakMap();
    }
    lastRows = rows;
    lastState = state;
    if (tests.length === 0) {
      lastResult = rows;
      return rows;
    }
    const out: SessionRow[] = [];
    for (const row of rows) {
      let verdict = verdicts.get(row);
      if (verdict === undefined) {
        verdict = passes(row, tests);
        verdicts.set(row, verdict);
      }
      if (verdict) out.push(row);
    }
    lastResult = out;
    return out;
  };
}

// ---- Option lists -----------------------------------------------------------

export function byCountThenLabel(a: StatItem, b: StatItem): number {
  if (b.count !== a.count) return b.count - a.count;
  return a.label < b.label ? -1 : a.label > b.label ? 1 : 0;
}

export function sortStats<T extends StatItem>(items: readonly T[]): T[] {
  return [...items].sort(byCountThenLabel);
}

// Each distinct trimmed non-empty value of the rows, counted; ordered by count,
// highest first, then by label.
export function countedOptions(
  rows: readonly SessionRow[],
  valueOf: (row: SessionRow) => string | number | undefined | null,
  labelOf: (value: string) => string = (value) => value,
): StatItem[] {
  const counts = new Map<string, number>();
  for (const row of rows) {
    const raw = valueOf(row);
    const value = raw === undefined || raw === null ? "" : String(raw).trim();
    if (value === "") continue;
    counts.set(value, (counts.get(value) ?? 0) + 1);
  }
  return sortStats([...counts].map(([value, count]) => ({ value, label: labelOf(value), count })));
}

// Status codes of the loaded rows, ascending by code.
export function statusCodeOptions(rows: readonly SessionRow[]): StatItem[] {
  return countedOptions(rows, (row) => {
    const status = statusOf(row);
    return status !== undefined && status > 0 ? status : undefined;
  }).sort((a, b) => Number(a.value) - Number(b.value));
}

// The options whose label or value contains the search text, ignoring case.
export function searchOptions<T extends StatItem>(items: readonly T[], search: string): readonly T[] {
  const needle = search.trim().toLowerCase();
  if (needle === "") return items;
  return items.filter(
    (item) => item.label.toLowerCase().includes(needle) || String(item.value).toLowerCase().includes(needle),
  );
}

// The sum of the domain statistics' counts, shown beside the "全部" tab.
export function totalOfCounts(items: readonly StatItem[]): number {
  let total = 0;
  for (const item of items) total += Number.isFinite(item.count) ? item.count : 0;
  return total;
}
