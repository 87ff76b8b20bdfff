// Whether any filter of the session list is set; the empty table offers to
// reset them then.
import type { SessionFilterState } from "../types";

const LIST_KEYS = [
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
] as const satisfies readonly (keyof SessionFilterState)[];

export function isAnyFilterActive(state: SessionFilterState): boolean {
  return (
    state.viewMode !== "all" ||
    state.selectedTab !== "全部" ||
    state.selectedStatusTab !== "全部" ||
    LIST_KEYS.some((key) => state[key].length > 0) ||
    state.durationFilter.enabled ||
    state.sizeFilter.enabled ||
    state.selectedSidebarFilter !== null ||
    state.searchKeyword.trim() !== ""
  );
}
