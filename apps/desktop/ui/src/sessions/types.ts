// The session screen's store: its limits, its filter and statistics state and
// its actions. The rows it holds are the shared session rows (models/session.ts).
import type { Result, StatItem } from "../platform/bindings";
import type { ConnectionRow, SessionRow } from "../models/session";

export type { StatItem } from "../platform/bindings";

export const MAX_SESSIONS_IN_MEMORY = 2000;
export const MAX_CONNECTIONS_IN_MEMORY = 500;
export const STATS_DEBOUNCE_MS = 300;
export const GLOBAL_STATS_REFRESH_DEBOUNCE_MS = 300;
// Under steady traffic the backend statistics are reloaded this often.
export const GLOBAL_STATS_REFRESH_SPACING_MS = 1000;
export const MAX_INLINE_BODY_BYTES = 64 * 1024;
export const MAX_SIDEBAR_ENTRY_FLASH_EVENTS = 200;
export const RELOAD_PAGE_SIZE = 200;

export type ViewMode = "all" | "pinned" | "saved";
export type ComparatorOp = "gt" | "lt";

export interface DurationFilter {
  enabled: boolean;
  op: ComparatorOp;
  thresholdMs: number;
}

export interface SizeFilter {
  enabled: boolean;
  op: ComparatorOp;
  thresholdBytes: number;
  inputValue: number;
  inputUnit: "KB" | "MB";
}

export type SidebarFlashKind = "domain" | "process" | "device";

export interface SidebarFlashEntry {
  seq: number;
  kind: SidebarFlashKind;
  value: string;
  at: number;
}

export interface ProcessStatItem extends StatItem {
  iconPath?: string | null;
}

// The filter lists the store holds; the filters themselves are applied in
// filters.ts.
export interface SessionFilterState {
  viewMode: ViewMode;
  selectedTab: string;
  selectedStatusTab: string;
  selectedDomains: string[];
  selectedProcesses: string[];
  selectedDevices: string[];
  selectedStatusCodes: string[];
  selectedMethods: string[];
  selectedTargetAddrs: string[];
  selectedResourceTypes: string[];
  selectedColors: string[];
  selectedUrlProtocols: string[];
  selectedUrlPaths: string[];
  selectedUrlPorts: string[];
  selectedMatchedRuleIds: string[];
  selectedDnsSources: string[];
  durationFilter: DurationFilter;
  sizeFilter: SizeFilter;
  searchKeyword: string;
  selectedSidebarFilter: string | null;
}

export interface SessionStatsState {
  domainStats: StatItem[];
  processStats: ProcessStatItem[];
  deviceStats: StatItem[];
  matchedRuleStats: StatItem[];
  dnsSourceStats: StatItem[];
  colorsStats: StatItem[];
  urlProtocolStats: StatItem[];
  urlPathStats: StatItem[];
  urlPortStats: StatItem[];
}

export interface SessionDataState {
  sessions: SessionRow[];
  connections: ConnectionRow[];
  selectedSessionId: string | null;
  totalSessions: number;
  // Counts the times a reload replaced the loaded rows: a view held still
  // starts again from the new list.
  listEpoch: number;
  flashSeq: number;
  sidebarEntryFlashSeq: number;
  sidebarEntryFlashQueue: SidebarFlashEntry[];
  sidebarFlashTokens: Record<string, number>;
}

// The filters' actions (filterState.ts).
export interface SessionFilterActions {
  setSelectedTab(tab: string): void;
  setSelectedStatusTab(tab: string): void;
  setSearchKeyword(keyword: string): void;
  toggleDomainFilter(value: string): void;
  toggleProcessFilter(value: string): void;
  toggleDeviceFilter(value: string): void;
  toggleStatusCodeFilter(value: string): void;
  toggleMethodFilter(value: string): void;
  toggleTargetAddrFilter(value: string): void;
  toggleResourceTypeFilter(value: string): void;
  toggleColorFilter(value: string): void;
  toggleUrlProtocolFilter(value: string): void;
  toggleUrlPathFilter(value: string): void;
  toggleUrlPortFilter(value: string): void;
  toggleMatchedRuleFilter(value: string): void;
  toggleDnsSourceFilter(value: string): void;
  clearDomainFilters(): void;
  clearProcessFilters(): void;
  clearDeviceFilters(): void;
  clearStatusCodeFilters(): void;
  clearMethodFilters(): void;
  clearTargetAddrFilters(): void;
  clearResourceTypeFilters(): void;
  clearColorFilters(): void;
  clearUrlProtocolFilters(): void;
  clearUrlPathFilters(): void;
  clearUrlPortFilters(): void;
  clearMatchedRuleFilters(): void;
  clearDnsSourceFilters(): void;
  setDurationFilter(filter: { enabled: boolean; op: string; thresholdMs: number }): void;
  setSizeFilter(filter: {
    enabled: boolean;
    op: string;
    thresholdBytes: number;
    inputValue: number;
    inputUnit: string;
  }): void;
  clearDurationFilter(): void;
  clearSizeFilter(): void;
  toggleSidebarFilter(key: string): void;
  clearAllFilters(): void;
}

// The loading of pages, connections and statistics (pageLoading.ts).
export interface SessionLoadActions {
  setSessions(rows: SessionRow[], total?: number): void;
  appendSessions(rows: SessionRow[], total?: number): void;
  loadSessions(page?: number, pageSize?: number, append?: boolean): Promise<void>;
  loadConnections(): Promise<void>;
  loadStats(): Promise<void>;
}

export interface SessionActions extends SessionFilterActions, SessionLoadActions {
  addSession(partial: Partial<SessionRow> & { id: string }): void;
  addConnection(connection: Partial<ConnectionRow> & { id: string }): void;
  selectSession(id: string | null): void;
  deleteSession(id: string): void;
  // Resolves with the command's result (the error text is "" when the call
  // could not be delivered) and never rejects, so that the caller confirms
  // only a clean-up that happened. (void: stand-ins that answer nothing.)
  clearUnsavedSessions(): Promise<Result<null, string> | void>;
  setViewMode(mode: ViewMode): void;
  setStats(stats: Partial<SessionStatsState>): void;
  setConnections(connections: ConnectionRow[]): void;
  initializeData(): Promise<void>;
  scheduleStatsRefresh(): void;
  enqueueSidebarEntryFlash(kind: string, value: string): void;
  flashSidebarFilters(keys: string[]): void;
}

export type SessionStoreState = SessionDataState & SessionFilterState & SessionStatsState & SessionActions;
