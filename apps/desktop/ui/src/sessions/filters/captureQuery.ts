// A filter as a question to the backend: the list query that finds the same
// rows over the whole capture, when every active filter can be asked there.
// Filters the query cannot carry (target address, the URL lists, colours,
// the resource-type list, duration and size) are answered over the loaded
// rows only. No React here.
import type { SessionQuery } from "../../platform/bindings";
import type { SessionRow } from "../../models/session";
import type { FilterState } from "./filters";
import { ALL_TAB, HTTP_STATUS_TABS, TAB_RESOURCE_TYPE_MAP } from "./constants";

// Active filters the backend cannot answer.
function localOnly(state: FilterState): boolean {
  return (
    state.selectedTargetAddrs.length > 0 ||
    state.selectedResourceTypes.length > 0 ||
    state.selectedColors.length > 0 ||
    state.selectedUrlProtocols.length > 0 ||
    state.selectedUrlPaths.length > 0 ||
    state.selectedUrlPorts.length > 0 ||
    state.durationFilter.enabled ||
    state.sizeFilter.enabled
  );
}

const list = <T>(values: readonly T[]): T[] | undefined => (values.length > 0 ? [...values] : undefined);

// What the list query asks: the screen's questions, and the pinned view.
export interface CaptureQuestion {
  query: SessionQuery;
  pinned: boolean;
}

// The list query for the filter state; null when a filter is active that only
// the loaded rows can answer, or none is active.
export function captureFilter(state: FilterState): CaptureQuestion | null {
  if (localOnly(state)) return null;
  const filter: SessionQuery = {};
  let asked = false;
  const set = <K extends keyof SessionQuery>(key: K, value: SessionQuery[K] | undefined) => {
    if (value === undefined) return;
    filter[key] = value;
    asked = true;
  };
  const keyword = state.searchKeyword.trim().toLowerCase();
  if (keyword !== "") set("search", keyword);
  set("domains", list(state.selectedDomains));
  set("process_names", list(state.selectedProcesses));
  set("client_ips", list(state.selectedDevices));
  set("methods", list(state.selectedMethods));
  set(
    "status_codes",
    list(state.selectedStatusCodes.map(Number).filter((code) => Number.isInteger(code) && code >= 0 && code <= 65535)),
  );
  if (state.selectedStatusTab !== ALL_TAB) {
    const tab = HTTP_STATUS_TABS.find((item) => item.label === state.selectedStatusTab);
    if (tab) set("status_range", [tab.min, tab.max]);
  }
  if (state.selectedTab !== ALL_TAB) {
    const admitted = TAB_RESOURCE_TYPE_MAP[state.selectedTab] ?? [];
    // A row without a type counts as "other".
    set("resource_types", admitted.includes("other") ? [...admitted, ""] : [...admitted]);
  }
  set("rule_ids", list(state.selectedMatchedRuleIds));
  set("dns_sources", list(state.selectedDnsSources));
  if (state.viewMode === "saved" || state.selectedSidebarFilter === "save") set("is_saved", true);
  if (state.selectedSidebarFilter === "notes") set("has_note", true);
  if (state.selectedSidebarFilter === "colors") set("has_colors", true);
  const pinned = state.viewMode === "pinned";
  return asked || pinned ? { query: filter, pinned } : null;
}

// One text per question: the same filter asks the same.
export function filterKey(question: CaptureQuestion): string {
  return JSON.stringify(question);
}

function timeOf(row: SessionRow): number {
  return typeof row.time === "number" && Number.isFinite(row.time) ? row.time : 0;
}

// The rows shown for a question asked over the whole capture: the loaded rows
// that pass (`local`, newest first, the live ones among them) and the
// backend's answer, merged newest first. A session the store holds is shown
// as the store has it (its latest state) and only when it passes there; one
// only the answer holds is checked by the same tests, so both roads agree.
export function mergeAnswered(
  local: readonly SessionRow[],
  answered: readonly SessionRow[],
  loaded: (id: string) => boolean,
  pass: (row: SessionRow) => boolean,
): SessionRow[] {
  const out: SessionRow[] = [];
  let i = 0;
  let j = 0;
  const take = () => {
    while (j < answered.length && (loaded(answered[j].id) || !pass(answered[j]))) j += 1;
  };
  take();
  while (i < local.length || j < answered.length) {
    if (j >= answered.length || (i < local.length && timeOf(local[i]) >= timeOf(answered[j]))) {
      out.push(local[i]);
      i += 1;
    } else {
      out.push(answered[j]);
      j += 1;
      take();
    }
  }
  return out;
}
