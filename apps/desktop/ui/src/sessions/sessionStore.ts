// The main window's loaded sessions, connections, selection, filters and
// statistics. Every view of the main screen reads this store; none fetches a
// session list of its own. The filters are filterState.ts, the merges of live
// events liveMerge.ts and the loads from the backend pageLoading.ts.
import { create } from "zustand";

import { commands, runOk } from "../platform/commands";
import { filterActions, initialFilters } from "./filterState";
import { keptRow, patchKept } from "./keptRows";
import { flashEntries, mergeSessionEvents, runBatch, sessionIndex } from "./liveMerge";
import type { ConnectionPatch, SessionPatch } from "./rowIndex";
import { pageLoading } from "./pageLoading";
import { refreshTimer } from "./refreshTimer";
import { pruneRowBodies } from "./rowMapping";
import { computeLoadedSessionStats, pruneConnections } from "./stats";
import { GLOBAL_STATS_REFRESH_DEBOUNCE_MS, GLOBAL_STATS_REFRESH_SPACING_MS, RELOAD_PAGE_SIZE } from "./types";
import type { SessionStatsState, SessionStoreState } from "./types";
import { provideSessionRows } from "../models/session";
import type { ConnectionRow, SessionRow } from "../models/session";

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

const CLEAR_FAILED = "Failed to clear unsaved sessions:";

// The backend's notice that events were lost on their way to this page (it
// fell behind): the rows they carried are read again from the database, once
// and again a little later, as the writer stores them behind the traffic.
const MISSED_EVENTS_RELOAD_MS = 1000;
const MISSED_EVENTS_SETTLE_MS = 4000;
const missedReload = refreshTimer(() => useSessionStore.getState().loadSessions(), MISSED_EVENTS_RELOAD_MS);

function isMissedNotice(message: unknown): boolean {
  return typeof message === "object" && message !== null && (message as { type?: unknown }).type === "EventsMissed";
}

// Merges the live events (the channel's messages, in arrival order) in one
// update; see liveMerge.ts. Events that come `coalesced` (from the events'
// worker) have their superseded stages left out already.
export function applySessionEvents(received: readonly unknown[], { coalesced = false } = {}): void {
  if (received.some(isMissedNotice)) {
    missedReload.schedule();
    setTimeout(() => missedReload.schedule(), MISSED_EVENTS_SETTLE_MS);
  }
  mergeSessionEvents(useSessionStore, received, coalesced);
}

function emptyLocalStats(): Pick<
  SessionStatsState,
  "colorsStats" | "urlProtocolStats" | "urlPathStats" | "urlPortStats"
> {
  return { colorsStats: [], urlProtocolStats: [], urlPathStats: [], urlPortStats: [] };
}

export const useSessionStore = create<SessionStoreState>()((set, get, store) => {
  const loads = pageLoading(set, get);
  const { loadSessions, loadConnections, loadStats } = loads;
  // Five queries over the whole capture: once a second while traffic flows.
  const statsRefresh = refreshTimer(
    () => get().loadStats(),
    GLOBAL_STATS_REFRESH_DEBOUNCE_MS,
    GLOBAL_STATS_REFRESH_SPACING_MS,
  );

  return {
    sessions: [],
    connections: [],
    selectedSessionId: null,
    totalSessions: 0,
    listEpoch: 0,
    flashSeq: 0,
    sidebarEntryFlashSeq: 0,
    sidebarEntryFlashQueue: [],
    sidebarFlashTokens: {},
    viewMode: "all",
    ...initialFilters(),
    ...initialStats(),
    ...filterActions(set, get),
    ...loads,

    addSession: (partial: SessionPatch) => runBatch(store, (ctx) => ctx.sessions.merge(partial)),
    addConnection: (connection: ConnectionPatch) => runBatch(store, (ctx) => ctx.connections.merge(connection)),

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
      // A row the store let go while a held view keeps it.
      if (id !== null && !sessionIndex.has(id) && keptRow(id)?.unread) patchKept(id, { unread: false });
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
      // The caller shows the backend's text, or its own when there is none.
      let error = "";
      const cleared = await runOk(commands.clearUnsavedSessions(), {
        fallback: CLEAR_FAILED,
        report: (text) => (error = text === CLEAR_FAILED ? "" : text),
      });
      if (!cleared) return { status: "error", error };
      await loadConnections();
      await Promise.all([loadSessions(1, RELOAD_PAGE_SIZE, false), loadStats()]);
      return { status: "ok", data: null };
    },

    setViewMode: (mode) => {
      set({ viewMode: mode, sessions: [], selectedSessionId: null, totalSessions: 0, ...emptyLocalStats() });
      void loadSessions(1, RELOAD_PAGE_SIZE, false);
    },

    setStats: (stats) => set(stats),
    setConnections: (connections: ConnectionRow[]) => set({ connections: pruneConnections(connections) }),
    initializeData: async () => {
      try {
        await loadConnections();
        await Promise.all([loadSessions(1, RELOAD_PAGE_SIZE, false), loadStats()]);
      } catch (error) {
        console.error("Failed to initialize data:", error);
      }
    },

    // 300 ms after a session, then every second while sessions keep coming:
    // the counts move with the traffic.
    scheduleStatsRefresh: () => statsRefresh.schedule(),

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

provideSessionRows((id) => useSessionStore.getState().sessions.find((row) => row.id === id) ?? keptRow(id));
