// The main window's loaded sessions, connections, selection, filters and
// statistics. Every view of the main screen reads this store; none fetches a
// session list of its own.
import { create } from "zustand";

import { commands } from "../platform/bindings";
import type { Result, SessionFilter } from "../platform/bindings";
import { normalizeDomain } from "./domain";
import { dropSupersededStages } from "./eventCoalesce";
import { mapSessionEvent } from "./eventMapping";
import type { EventEffect } from "./eventMapping";
import { ConnectionIndex, SessionIndex } from "./rowIndex";
import type { ConnectionPatch, SessionPatch } from "./rowIndex";
import { connectionToRow, pruneRowBodies, summaryToRow } from "./rowMapping";
import { computeLoadedSessionStats, pruneConnections, rekeyDomainStats, withProcessIcons } from "./stats";
import {
  GLOBAL_STATS_REFRESH_DEBOUNCE_MS,
  MAX_SESSIONS_IN_MEMORY,
  MAX_SIDEBAR_ENTRY_FLASH_EVENTS,
  RELOAD_PAGE_SIZE,
  STATS_DEBOUNCE_MS,
} from "./types";
import type {
  ComparatorOp,
  DurationFilter,
  SessionFilterState,
  SessionStatsState,
  SessionStoreState,
  SidebarFlashEntry,
  SidebarFlashKind,
  SizeFilter,
  ViewMode,
} from "./types";
import { provideSessionRows } from "../models/session";
import type { ConnectionRow, SessionRow } from "../models/session";

export const ALL_TAB = "全部";

export const initialDurationFilter: DurationFilter = { enabled: false, op: "gt", thresholdMs: 2000 };
export const initialSizeFilter: SizeFilter = {
  enabled: false,
  op: "gt",
  thresholdBytes: 102400,
  inputValue: 100,
  inputUnit: "KB",
};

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

// The indexes of the held lists (see rowIndex.ts). They follow the store's
// arrays: a list set from elsewhere is indexed afresh on its next use.
const sessionIndex = new SessionIndex();
const connectionIndex = new ConnectionIndex();

let localStatsTimer: ReturnType<typeof setTimeout> | null = null;
let globalStatsTimer: ReturnType<typeof setTimeout> | null = null;
// Numbers the reloads of page 1: only the latest one's answer is taken.
let reloadSeq = 0;

const FLASH_KINDS: ReadonlySet<string> = new Set(["domain", "process", "device"]);

function flashEntries(
  state: SessionStoreState,
  items: ReadonlyArray<[string, string]>,
): Partial<SessionStoreState> | null {
  let seq = state.sidebarEntryFlashSeq;
  const at = Date.now();
  const added: SidebarFlashEntry[] = [];
  for (const [kind, raw] of items) {
    if (!FLASH_KINDS.has(kind)) continue;
    const value = String(raw ?? "").trim();
    if (value === "") continue;
    seq += 1;
    added.push({ seq, kind: kind as SidebarFlashKind, value, at });
  }
  if (added.length === 0) return null;
  const queue = state.sidebarEntryFlashQueue.concat(added);
  return {
    sidebarEntryFlashSeq: seq,
    sidebarEntryFlashQueue:
      queue.length > MAX_SIDEBAR_ENTRY_FLASH_EVENTS ? queue.slice(-MAX_SIDEBAR_ENTRY_FLASH_EVENTS) : queue,
  };
}

function scheduleLocalStats(): void {
  if (localStatsTimer !== null) clearTimeout(localStatsTimer);
  localStatsTimer = setTimeout(() => {
    localStatsTimer = null;
    useSessionStore.setState(computeLoadedSessionStats(useSessionStore.getState().sessions));
  }, STATS_DEBOUNCE_MS);
}

interface BatchContext {
  sessions: ReturnType<SessionIndex["begin"]>;
  connections: ReturnType<ConnectionIndex["begin"]>;
  flashes: Array<[string, string]>;
  refreshStats: boolean;
}

// Runs a set of merges against the current lists and stores the result in one
// update: one render however many merges.
function runBatch(work: (ctx: BatchContext) => void): void {
  const state = useSessionStore.getState();
  const ctx: BatchContext = {
    sessions: sessionIndex.begin(state.sessions, state.selectedSessionId),
    connections: connectionIndex.begin(state.connections),
    flashes: [],
    refreshStats: false,
  };
  try {
    work(ctx);
  } finally {
    const sessions = ctx.sessions.commit();
    const connections = ctx.connections.commit();
    const patch: Partial<SessionStoreState> = {};
    if (sessions) patch.sessions = sessions;
    // A row new to the store is a session the backend has recorded too: the
    // total the footer compares against counts it.
    if (sessions && ctx.sessions.inserted > 0) patch.totalSessions = state.totalSessions + ctx.sessions.inserted;
    if (connections) patch.connections = connections;
    const flashes = ctx.flashes.length > 0 ? flashEntries(state, ctx.flashes) : null;
    if (flashes) Object.assign(patch, flashes);
    if (sessions || connections || flashes) useSessionStore.setState(patch);
    if (sessions) scheduleLocalStats();
    if (ctx.refreshStats) useSessionStore.getState().scheduleStatsRefresh();
  }
}

function applyEffect(ctx: BatchContext, effect: EventEffect): void {
  if (effect.connection) ctx.connections.merge(effect.connection);
  if (effect.session) {
    ctx.sessions.merge(effect.session);
    if (effect.settles) sessionIndex.settled.add(effect.session.id);
  }
  if (effect.connectionUpdate) ctx.connections.update(effect.connectionUpdate);
  if (effect.flashes) ctx.flashes.push(...effect.flashes);
  if (effect.refreshStats) ctx.refreshStats = true;
}

// Merges the live events (the channel's messages, in arrival order) in one
// update. Each reads the rows as the events before it left them. Stages that
// a completion later in the same update sets again are left out, unless the
// events come `coalesced` already (the events' worker leaves them out of its
// batches).
export function applySessionEvents(received: readonly unknown[], { coalesced = false } = {}): void {
  if (received.length === 0) return;
  const messages = coalesced ? received : dropSupersededStages(received, (message) => message);
  runBatch((ctx) => {
    const lookup = { row: (id: string) => ctx.sessions.get(id), connection: (id: string) => ctx.connections.get(id) };
    const settled = (id: string) => sessionIndex.settled.has(id);
    for (const message of messages) {
      try {
        const effect = mapSessionEvent(message, lookup, settled);
        if (effect) applyEffect(ctx, effect);
      } catch (error) {
        console.error("Failed to apply session event:", error);
      }
    }
  });
}

// A listed row as the store holds it: a normalised domain, `unread` false
// unless sent, bodies only on the selected row.
function listRow(row: SessionRow, selectedId: string | null): SessionRow {
  let out = row;
  if (typeof row.domain === "string") {
    const domain = normalizeDomain(row.domain);
    if (domain !== row.domain) out = { ...out, domain };
  }
  if (typeof out.unread !== "boolean") out = { ...out, unread: false };
  return pruneRowBodies(out, out.id === selectedId);
}

function distinctRows(rows: readonly SessionRow[], seen = new Set<string>()): SessionRow[] {
  const out: SessionRow[] = [];
  for (const row of rows) {
    if (!row || typeof row.id !== "string" || seen.has(row.id)) continue;
    seen.add(row.id);
    out.push(row);
  }
  return out;
}

function emptyLocalStats(): Pick<
  SessionStatsState,
  "colorsStats" | "urlProtocolStats" | "urlPathStats" | "urlPortStats"
> {
  return { colorsStats: [], urlProtocolStats: [], urlPathStats: [], urlPortStats: [] };
}

function sessionFilter(viewMode: ViewMode, page: number, pageSize: number): SessionFilter {
  return {
    domain: null,
    method: null,
    status_code: null,
    time_range: null,
    page,
    page_size: pageSize,
    sort_by: "created_at",
    sort_order: "desc",
    is_pinned: viewMode === "pinned" ? true : null,
    is_important: viewMode === "saved" ? true : null,
  };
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

  const setSessions = (rows: SessionRow[], total?: number) => {
    const selected = get().selectedSessionId;
    const sessions = distinctRows(rows)
      .slice(0, MAX_SESSIONS_IN_MEMORY)
      .map((row) => listRow(row, selected));
    sessionIndex.rebuild(sessions);
    set({ sessions, totalSessions: total ?? sessions.length, ...computeLoadedSessionStats(sessions) });
  };

  const appendSessions = (rows: SessionRow[], total?: number) => {
    const state = get();
    const selected = state.selectedSessionId;
    const existing = state.sessions.map((row) => listRow(row, selected));
    const seen = new Set(existing.map((row) => row.id));
    const sessions = existing
      .concat(distinctRows(rows, seen).map((row) => listRow(row, selected)))
      .slice(0, MAX_SESSIONS_IN_MEMORY);
    sessionIndex.rebuild(sessions);
    set({ sessions, totalSessions: total ?? state.totalSessions, ...computeLoadedSessionStats(sessions) });
  };

  const loadSessions = async (page = 1, pageSize = RELOAD_PAGE_SIZE, append = false) => {
    const reload = append ? reloadSeq : ++reloadSeq;
    sessionIndex.sync(get().sessions);
    const mark = sessionIndex.mark();
    let result: Result<{ sessions: Parameters<typeof summaryToRow>[0][]; total: number }, string>;
    try {
      result = await commands.listSessions(sessionFilter(get().viewMode, page, pageSize));
    } catch (error) {
      console.error("Failed to load sessions:", error);
      return;
    }
    if (result.status !== "ok") {
      console.error("Failed to load sessions:", result.error);
      return;
    }
    if (!append && reload !== reloadSeq) return;
    const state = get();
    connectionIndex.sync(state.connections);
    const connections = connectionIndex.map();
    const list = Array.isArray(result.data.sessions) ? result.data.sessions : [];
    const rows = list.map((summary) => summaryToRow(summary, connections));
    const total = typeof result.data.total === "number" ? result.data.total : undefined;
    if (append) {
      appendSessions(rows, total);
      return;
    }
    // Rows the live events added while the page was on its way are newer than
    // it; those it does not hold stay on top instead of being lost.
    sessionIndex.sync(state.sessions);
    const listed = new Set(rows.map((row) => row.id));
    const live = (sessionIndex.insertedSince(mark) ?? []).filter((row) => !listed.has(row.id));
    setSessions(live.concat(rows), total === undefined ? undefined : total + live.length);
  };

  const loadConnections = async () => {
    try {
      const result = await commands.listConnections();
      if (result.status !== "ok") {
        console.error("Failed to load connections:", result.error);
        return;
      }
      const rows = (Array.isArray(result.data) ? result.data : []).map(connectionToRow);
      set({ connections: pruneConnections(rows) });
    } catch (error) {
      console.error("Failed to load connections:", error);
    }
  };

  const loadStats = async () => {
    try {
      const [domains, processes, devices, rules, dnsSources] = await Promise.all([
        commands.getDomainStats(),
        commands.getProcessStats(),
        commands.getDeviceStats(),
        commands.getMatchedRuleStats(),
        commands.getDnsSourceStats(),
      ]);
      const state = get();
      const patch: Partial<SessionStatsState> = {};
      const list = <T>(result: Result<T[], string>, apply: (items: T[]) => void) => {
        if (result.status === "ok") apply(Array.isArray(result.data) ? result.data : []);
        else console.error("Failed to load stats:", result.error);
      };
      list(domains, (items) => (patch.domainStats = rekeyDomainStats(items)));
      list(processes, (items) => (patch.processStats = withProcessIcons(items, state.processStats, state.sessions)));
      list(devices, (items) => (patch.deviceStats = items));
      list(rules, (items) => (patch.matchedRuleStats = items));
      list(dnsSources, (items) => (patch.dnsSourceStats = items));
      set(patch);
    } catch (error) {
      console.error("Failed to load stats:", error);
    }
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

    addSession: (partial: SessionPatch) => runBatch((ctx) => ctx.sessions.merge(partial)),
    addConnection: (connection: ConnectionPatch) => runBatch((ctx) => ctx.connections.merge(connection)),

    selectSession: (id) => {
      const state = get();
      sessionIndex.sync(state.sessions);
      let sessions: SessionRow[] | null = null;
      const replace = (rowId: string | null, update: (row: SessionRow) => SessionRow) => {
        if (rowId === null) return;
        const pos = sessionIndex.position(rowId);
        if (pos < 0) return;
        const row = (sessions ?? state.sessions)[pos];
        const next = update(row);
        if (next === row) return;
        sessions ??= state.sessions.slice();
        sessions[pos] = next;
      };
      if (state.selectedSessionId !== id) replace(state.selectedSessionId, (row) => pruneRowBodies(row, false));
      replace(id, (row) => pruneRowBodies(row.unread ? { ...row, unread: false } : row, true));
      if (sessions) {
        // Same positions: the index stays valid.
        sessionIndex.commit(sessions, 0);
        set({ selectedSessionId: id, sessions });
      } else set({ selectedSessionId: id });
    },

    deleteSession: (id) => {
      const state = get();
      sessionIndex.sync(state.sessions);
      if (!sessionIndex.has(id)) return;
      const sessions = state.sessions.filter((row) => row.id !== id);
      sessionIndex.rebuild(sessions);
      set({
        sessions,
        totalSessions: Math.max(0, state.totalSessions - 1),
        selectedSessionId: state.selectedSessionId === id ? null : state.selectedSessionId,
        ...computeLoadedSessionStats(sessions),
      });
      get().scheduleStatsRefresh();
    },

    clearUnsavedSessions: async () => {
      let result: Result<null, string>;
      try {
        result = await commands.clearUnsavedSessions();
      } catch (error) {
        console.error("Failed to clear unsaved sessions:", error);
        return { status: "error", error: "" };
      }
      if (result.status !== "ok") {
        console.error("Failed to clear unsaved sessions:", result.error);
        return result;
      }
      await loadConnections();
      await Promise.all([loadSessions(1, RELOAD_PAGE_SIZE, false), loadStats()]);
      return result;
    },

    setViewMode: (mode) => {
      set({ viewMode: mode, sessions: [], selectedSessionId: null, totalSessions: 0, ...emptyLocalStats() });
      void loadSessions(1, RELOAD_PAGE_SIZE, false);
    },

    setSessions,
    appendSessions,
    setStats: (stats) => set(stats),
    setConnections: (connections: ConnectionRow[]) => set({ connections: pruneConnections(connections) }),
    loadSessions,
    loadConnections,
    loadStats,
    initializeData: async () => {
      try {
        await loadConnections();
        await Promise.all([loadSessions(1, RELOAD_PAGE_SIZE, false), loadStats()]);
      } catch (error) {
        console.error("Failed to initialize data:", error);
      }
    },

    scheduleStatsRefresh: () => {
      if (globalStatsTimer !== null) clearTimeout(globalStatsTimer);
      globalStatsTimer = setTimeout(() => {
        globalStatsTimer = null;
        void get().loadStats();
      }, GLOBAL_STATS_REFRESH_DEBOUNCE_MS);
    },

    enqueueSidebarEntryFlash: (kind, value) => {
      const patch = flashEntries(get(), [[kind, value]]);
      if (patch) set(patch);
    },

    flashSidebarFilters: (keys) => {
      const state = get();
      let seq = state.flashSeq;
      const tokens = { ...state.sidebarFlashTokens };
      for (const key of new Set(keys)) tokens[key] = ++seq;
      if (seq !== state.flashSeq) set({ flashSeq: seq, sidebarFlashTokens: tokens });
    },
  };
});

provideSessionRows((id) => useSessionStore.getState().sessions.find((row) => row.id === id));
