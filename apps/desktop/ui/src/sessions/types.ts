// The shapes the main screen holds sessions and connections in. The store
// (sessionStore.ts) fills them from the list commands and the live events;
// the table, the filters, the row actions and the inspector read them.
import type {
  DnsResult,
  MatchedRule,
  ProcessInfo,
  ProxyInfo,
  Result,
  SessionSummary,
  SslClientScope,
  SslInterceptReason,
  StageTiming,
  StatItem,
  Timing,
  TlsInfo,
} from "../platform/bindings";

export type { StatItem } from "../platform/bindings";

export const MAX_SESSIONS_IN_MEMORY = 2000;
export const MAX_CONNECTIONS_IN_MEMORY = 500;
export const STATS_DEBOUNCE_MS = 300;
export const GLOBAL_STATS_REFRESH_DEBOUNCE_MS = 300;
export const MAX_INLINE_BODY_BYTES = 64 * 1024;
export const MAX_SIDEBAR_ENTRY_FLASH_EVENTS = 200;
export const RELOAD_PAGE_SIZE = 200;

// An inline body as the backend sends it (a list of byte values) or as the
// interface keeps it once decoded.
export type InlineBody = string | Uint8Array | number[];

export interface BodyFields {
  body?: InlineBody | null;
  rawBody?: InlineBody | null;
  bodyPath?: string | null;
  bodyType?: string | null;
  bodyTruncated: boolean;
  bodySize?: number | null;
}

export interface RequestDetail extends BodyFields {
  method: string;
  url: string;
  headers: Record<string, string>;
  // Every other field the backend sent (http_version, content_length, ...).
  [extra: string]: unknown;
}

export interface ResponseSsl {
  encrypted: boolean;
  reason?: SslInterceptReason | null;
  domain?: string | null;
  clientIp?: string | null;
  clientScope?: SslClientScope | null;
}

export interface ResponseDetail extends BodyFields {
  statusCode: number;
  message?: string | null;
  headers: Record<string, string>;
  setCookies: string[];
  isStreaming: boolean;
  responseCancelled: boolean;
  ssl?: ResponseSsl | null;
  [extra: string]: unknown;
}

export type CloseReasonText = string;

export interface ConnectionRow {
  id: string;
  clientIp: string;
  clientPort?: number | null;
  proxy_protocol: string;
  state: "Active" | "Completed";
  serverAddr?: string | null;
  createdAt: number;
  closedAt: number | null;
  closeReason: CloseReasonText | null;
  closeReasonMessage?: string | null;
  clientProcessInfo?: ProcessInfo | null;
  processIconPath?: string | null;
  // The backend's own fields, kept as sent.
  connection_id?: string;
  client_addr?: string;
  protocol?: string;
  timestamp?: number;
  client_process_info?: ProcessInfo | null;
}

export type DnsSourceValue = "system_resolver" | "global_config" | "rule";

export interface SessionRow extends Partial<Omit<SessionSummary, "id" | "request" | "response" | "timing" | "protocol" | "method" | "url" | "domain">> {
  id: string;
  connectionId?: string;
  connection?: ConnectionRow | null;
  domain?: string;
  path?: string;
  protocol?: string;
  protocolMsg?: string;
  method?: string;
  url?: string;
  status?: number;
  statusMessage?: string | null;
  durationMs?: number;
  ttfb?: number | null;
  timing?: Timing;
  timingDetail?: StageTiming | null;
  time?: number;
  clientIp?: string | null;
  clientPort?: number | null;
  processName?: string | null;
  processId?: number | null;
  processIconPath?: string | null;
  serverAddr?: string | null;
  downstreamProxyAddr?: string | null;
  tls?: TlsInfo | null;
  proxy?: ProxyInfo | null;
  dns?: DnsResult | null;
  request?: RequestDetail | null;
  response?: ResponseDetail | null;
  resourceType?: string | null;
  matched_rules?: MatchedRule[];
  isError?: boolean;
  errmsg?: string;
  parentSessionId?: string | null;
  streamId?: number | string | null;
  pinned?: boolean;
  saved?: boolean;
  notes?: string | null;
  note?: string | null;
  colors?: string | null;
  unread?: boolean;
}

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
  flashSeq: number;
  sidebarEntryFlashSeq: number;
  sidebarEntryFlashQueue: SidebarFlashEntry[];
  sidebarFlashTokens: Record<string, number>;
}

export interface SessionActions {
  addSession(partial: Partial<SessionRow> & { id: string }): void;
  addConnection(connection: Partial<ConnectionRow> & { id: string }): void;
  selectSession(id: string | null): void;
  deleteSession(id: string): void;
  // Resolves with the command's result (the error text is "" when the call
  // could not be delivered) and never rejects, so that the caller confirms
  // only a clean-up that happened. (void: stand-ins that answer nothing.)
  clearUnsavedSessions(): Promise<Result<null, string> | void>;
  setViewMode(mode: ViewMode): void;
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
  setSizeFilter(filter: { enabled: boolean; op: string; thresholdBytes: number; inputValue: number; inputUnit: string }): void;
  clearDurationFilter(): void;
  clearSizeFilter(): void;
  toggleSidebarFilter(key: string): void;
  clearAllFilters(): void;
  setSessions(rows: SessionRow[], total?: number): void;
  appendSessions(rows: SessionRow[], total?: number): void;
  setStats(stats: Partial<SessionStatsState>): void;
  setConnections(connections: ConnectionRow[]): void;
  loadSessions(page?: number, pageSize?: number, append?: boolean): Promise<void>;
  loadConnections(): Promise<void>;
  loadStats(): Promise<void>;
  initializeData(): Promise<void>;
  scheduleStatsRefresh(): void;
  enqueueSidebarEntryFlash(kind: string, value: string): void;
  flashSidebarFilters(keys: string[]): void;
}

export type SessionStoreState = SessionDataState & SessionFilterState & SessionStatsState & SessionActions;
