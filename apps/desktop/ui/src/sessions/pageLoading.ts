// The session store's loads from the backend: a page of sessions (page 1
// replaces the rows, a later page adds to them), the connections and the
// statistics of the side list. A failed load leaves the store as it was and
// is only logged.
import { commands, run } from "../platform/commands";
import type { RunOptions } from "../platform/commands";
import type { SessionFilter } from "../platform/bindings";
import { normalizeDomain } from "./domain";
import { connectionIndex, sessionIndex } from "./liveMerge";
import { connectionToRow, pruneRowBodies, summaryToRow } from "./rowMapping";
import { computeLoadedSessionStats, pruneConnections, rekeyDomainStats, withProcessIcons } from "./stats";
import { MAX_SESSIONS_IN_MEMORY, RELOAD_PAGE_SIZE } from "./types";
import type { SessionLoadActions, SessionStatsState, SessionStoreState, ViewMode } from "./types";
import type { SessionRow } from "../models/session";

// Numbers the reloads of page 1: only the latest one's answer is taken.
let reloadSeq = 0;

// A load the user did not ask for: its failure goes to the console only.
function quiet(fallback: string): RunOptions {
  return { fallback, report: "console" };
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

export function pageLoading(
  set: (patch: Partial<SessionStoreState>) => void,
  get: () => SessionStoreState,
): SessionLoadActions {
  const setSessions = (rows: SessionRow[], total?: number) => {
    const selected = get().selectedSessionId;
    const sessions = distinctRows(rows)
      .slice(0, MAX_SESSIONS_IN_MEMORY)
      .map((row) => listRow(row, selected));
    sessionIndex.rebuild(sessions);
    set({
      sessions,
      totalSessions: total ?? sessions.length,
      listEpoch: get().listEpoch + 1,
      ...computeLoadedSessionStats(sessions),
    });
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
    const listed = await run(
      commands.listSessions(sessionFilter(get().viewMode, page, pageSize), null),
      quiet("Failed to load sessions:"),
    );
    if (listed === undefined) return;
    if (!append && reload !== reloadSeq) return;
    const state = get();
    connectionIndex.sync(state.connections);
    const connections = connectionIndex.map();
    const list = Array.isArray(listed.sessions) ? listed.sessions : [];
    const rows = list.map((summary) => summaryToRow(summary, connections));
    const total = typeof listed.total === "number" ? listed.total : undefined;
    if (append) {
      appendSessions(rows, total);
      return;
    }
    // Rows the live events added while the page was on its way are newer than
    // it; those it does not hold stay on top instead of being lost.
    sessionIndex.sync(state.sessions);
    const ids = new Set(rows.map((row) => row.id));
    const live = (sessionIndex.insertedSince(mark) ?? []).filter((row) => !ids.has(row.id));
    setSessions(live.concat(rows), total === undefined ? undefined : total + live.length);
  };

  const loadConnections = async () => {
    const listed = await run(commands.listConnections(), quiet("Failed to load connections:"));
    if (listed === undefined) return;
    const rows = (Array.isArray(listed) ? listed : []).map(connectionToRow);
    set({ connections: pruneConnections(rows) });
  };

  // Each list the backend gave replaces the held one; a failed command leaves
  // its list as it was.
  const loadStats = async () => {
    const stats = quiet("Failed to load stats:");
    const [domains, processes, devices, rules, dnsSources] = await Promise.all([
      run(commands.getDomainStats(), stats),
      run(commands.getProcessStats(), stats),
      run(commands.getDeviceStats(), stats),
      run(commands.getMatchedRuleStats(), stats),
      run(commands.getDnsSourceStats(), stats),
    ]);
    const state = get();
    const patch: Partial<SessionStatsState> = {};
    const list = <T>(items: T[] | undefined, apply: (items: T[]) => void) => {
      if (items !== undefined) apply(Array.isArray(items) ? items : []);
    };
    list(domains, (items) => (patch.domainStats = rekeyDomainStats(items)));
    list(processes, (items) => (patch.processStats = withProcessIcons(items, state.processStats, state.sessions)));
    list(devices, (items) => (patch.deviceStats = items));
    list(rules, (items) => (patch.matchedRuleStats = items));
    list(dnsSources, (items) => (patch.dnsSourceStats = items));
    set(patch);
  };

  return { setSessions, appendSessions, loadSessions, loadConnections, loadStats };
}
