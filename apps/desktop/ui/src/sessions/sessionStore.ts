// The main window's loaded sessions, connections, selection, filters and
// statistics. Every view of the main screen reads this store; none fetches a
// session list of its own.
import { create } from "zustand";

import type {
  ComparatorOp,
  DurationFilter,
  SessionFilterState,
  SessionStatsState,
  SessionStoreState,
  SizeFilter,
} from "./types";

export const ALL_TAB = "全部";

export const initialDurationFilter: DurationFilter = { enabled: false, op: "gt", thresholdMs: 2000 };
export const initialSizeFilter: SizeFilter = { enabled: false, op: "gt", thresholdBytes: 102400, inputValue: 100, inputUnit: "KB" };

function initialFilters(): Omit<SessionFilterState, "viewMode"> {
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

function initialStats(): SessionStatsState {
  return {
    domainStats: [],
    processStats: [],
    deviceStats: [],
    matchedRuleStats: [],
    dnsSourceStats: [],
    colorsStats: [],
    urlProtocolStats: [],
    urlPathStats: [],
    urlPortStats: [],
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

export const useSessionStore = create<SessionStoreState>()((set, get) => {
  // A toggle of a filter list; the text-valued ones are trimmed first and an
  // empty value changes nothing.
  const toggle = (key: ListKey, trim: boolean) => (value: string) => {
    const item = trim ? String(value).trim() : value;
    if (trim && item === "") return;
    set({ [key]: toggled(get()[key], item) } as Partial<SessionStoreState>);
  };
  const clear = (key: ListKey) => () => set({ [key]: [] } as Partial<SessionStoreState>);
  const pending = (name: string) => () => {
    throw new Error(`sessionStore.${name} is not built yet`);
  };

  return {
    sessions: [],
    connections: [],
    selectedSessionId: null,
    totalSessions: 0,
    flashSeq: 0,
    sidebarEntryFlashSeq: 0,
    sidebarEntryFlashQueue: [],
    sidebarFlashTokens: {},
    viewMode: "all",
    ...initialFilters(),
    ...initialStats(),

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

    // Built with the loading and the live merge.
    addSession: pending("addSession"),
    addConnection: pending("addConnection"),
    selectSession: (id) => set({ selectedSessionId: id }),
    deleteSession: pending("deleteSession"),
    clearUnsavedSessions: async () => pending("clearUnsavedSessions")(),
    setViewMode: (mode) => set({ viewMode: mode }),
    setSessions: (rows, total) => set({ sessions: rows, totalSessions: total ?? rows.length }),
    appendSessions: pending("appendSessions"),
    setStats: (stats) => set(stats),
    setConnections: (connections) => set({ connections }),
    loadSessions: async () => pending("loadSessions")(),
    loadConnections: async () => pending("loadConnections")(),
    loadStats: async () => pending("loadStats")(),
    initializeData: async () => pending("initializeData")(),
    scheduleStatsRefresh: pending("scheduleStatsRefresh"),
    enqueueSidebarEntryFlash: pending("enqueueSidebarEntryFlash"),
    flashSidebarFilters: pending("flashSidebarFilters"),
  };
});
