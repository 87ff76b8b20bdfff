// The session store's filters: their values before the user chose any, and
// the actions that toggle, set and clear them. How a filter picks rows is
// filters/filters.ts; this only holds what was chosen.
import type {
  ComparatorOp,
  DurationFilter,
  SessionFilterActions,
  SessionFilterState,
  SessionStoreState,
  SizeFilter,
} from "./types";

export const ALL_TAB = "全部";

export const initialDurationFilter: DurationFilter = { enabled: false, op: "gt", thresholdMs: 2000 };
export const initialSizeFilter: SizeFilter = {
  enabled: false,
  op: "gt",
  thresholdBytes: 102400,
  inputValue: 100,
  inputUnit: "KB",
};

export function initialFilters(): Omit<SessionFilterState, "viewMode"> {
  return {
    selectedTab: ALL_TAB,
    selectedStatusTab: ALL_TAB,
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
  };
}

type ListKey = {
  [K in keyof SessionFilterState]: SessionFilterState[K] extends string[] ? K : never;
}[keyof SessionFilterState];

function toggled(list: string[], value: string): string[] {
  return list.includes(value) ? list.filter((item) => item !== value) : [...list, value];
}

export function normalizeOp(op: string): ComparatorOp {
  return op === "lt" ? "lt" : "gt";
}

export function normalizeThreshold(value: number): number {
  return Number.isFinite(value) ? Math.max(0, Math.round(value)) : 0;
}

export function filterActions(
  set: (patch: Partial<SessionStoreState>) => void,
  get: () => SessionStoreState,
): SessionFilterActions {
  // A toggle of a filter list; the text-valued ones are trimmed first and an
  // empty value changes nothing.
  const toggle = (key: ListKey, trim: boolean) => (value: string) => {
    const item = trim ? String(value).trim() : value;
    if (trim && item === "") return;
    set({ [key]: toggled(get()[key], item) } as Partial<SessionStoreState>);
  };
  const clear = (key: ListKey) => () => set({ [key]: [] } as Partial<SessionStoreState>);

  return {
    setSelectedTab: (tab) => set({ selectedTab: tab }),
    setSelectedStatusTab: (tab) => set({ selectedStatusTab: tab }),
    setSearchKeyword: (keyword) => set({ searchKeyword: keyword }),

    toggleDomainFilter: toggle("selectedDomains", false),
    toggleProcessFilter: toggle("selectedProcesses", false),
    toggleDeviceFilter: toggle("selectedDevices", false),
    toggleStatusCodeFilter: toggle("selectedStatusCodes", false),
    toggleMethodFilter: toggle("selectedMethods", true),
    toggleTargetAddrFilter: toggle("selectedTargetAddrs", true),
    toggleResourceTypeFilter: toggle("selectedResourceTypes", true),
    toggleColorFilter: toggle("selectedColors", true),
    toggleUrlProtocolFilter: toggle("selectedUrlProtocols", true),
    toggleUrlPathFilter: toggle("selectedUrlPaths", true),
    toggleUrlPortFilter: toggle("selectedUrlPorts", true),
    toggleMatchedRuleFilter: toggle("selectedMatchedRuleIds", true),
    toggleDnsSourceFilter: toggle("selectedDnsSources", false),

    clearDomainFilters: clear("selectedDomains"),
    clearProcessFilters: clear("selectedProcesses"),
    clearDeviceFilters: clear("selectedDevices"),
    clearStatusCodeFilters: clear("selectedStatusCodes"),
    clearMethodFilters: clear("selectedMethods"),
    clearTargetAddrFilters: clear("selectedTargetAddrs"),
    clearResourceTypeFilters: clear("selectedResourceTypes"),
    clearColorFilters: clear("selectedColors"),
    clearUrlProtocolFilters: clear("selectedUrlProtocols"),
    clearUrlPathFilters: clear("selectedUrlPaths"),
    clearUrlPortFilters: clear("selectedUrlPorts"),
    clearMatchedRuleFilters: clear("selectedMatchedRuleIds"),
    clearDnsSourceFilters: clear("selectedDnsSources"),

    setDurationFilter: ({ enabled, op, thresholdMs }) =>
      set({ durationFilter: { enabled, op: normalizeOp(op), thresholdMs: normalizeThreshold(thresholdMs) } }),
    setSizeFilter: ({ enabled, op, thresholdBytes, inputValue, inputUnit }) =>
      set({
        sizeFilter: {
          enabled,
          op: normalizeOp(op),
          thresholdBytes: normalizeThreshold(thresholdBytes),
          inputValue: Number.isFinite(inputValue) ? Math.max(0, inputValue) : 0,
          inputUnit: inputUnit === "MB" ? "MB" : "KB",
        },
      }),
    clearDurationFilter: () => set({ durationFilter: { ...initialDurationFilter } }),
    clearSizeFilter: () => set({ sizeFilter: { ...initialSizeFilter } }),
    toggleSidebarFilter: (key) => set({ selectedSidebarFilter: get().selectedSidebarFilter === key ? null : key }),
    clearAllFilters: () => set(initialFilters()),
  };
}
