// The rows of the whole capture that answer the current filter, asked of the
// backend page by page while the loaded rows do not hold the whole capture.
// One question at a time: a filter changed while one is on its way is asked
// when that answer is in, and only the latest question's answers are kept.
import { create } from "zustand";

import { commands, run } from "../platform/commands";
import { normalizeDomain } from "./domain";
import { connectionIndex } from "./liveMerge";
import { summaryToRow } from "./rowMapping";
import { useSessionStore } from "./sessionStore";
import { MAX_SESSIONS_IN_MEMORY, RELOAD_PAGE_SIZE } from "./types";
import { filterKey } from "./filters/captureQuery";
import type { CaptureQuestion } from "./filters/captureQuery";
import type { SessionRow } from "../models/session";

export interface CaptureRowsState {
  // The question asked, null while the loaded rows answer the filter.
  key: string | null;
  rows: SessionRow[];
  total: number;
  // The last page in, 0 before the first.
  page: number;
  loading: boolean;
}

const idle: CaptureRowsState = { key: null, rows: [], total: 0, page: 0, loading: false };

export const useCaptureRows = create<CaptureRowsState>()(() => ({ ...idle }));

let asked: CaptureQuestion | null = null;
let inFlight = false;
// What to ask when the answer on its way is in: a page of the current question.
let queued: number | null = null;

function mapRows(list: unknown): SessionRow[] {
  const state = useSessionStore.getState();
  connectionIndex.sync(state.connections);
  const connections = connectionIndex.map();
  const rows: SessionRow[] = [];
  for (const summary of Array.isArray(list) ? list : []) {
    const row = summaryToRow(summary, connections);
    const domain = typeof row.domain === "string" ? normalizeDomain(row.domain) : row.domain;
    rows.push({ ...row, domain, unread: typeof row.unread === "boolean" ? row.unread : false });
  }
  return rows;
}

async function send(page: number): Promise<void> {
  const filter = asked;
  if (filter === null) return;
  const key = filterKey(filter);
  inFlight = true;
  useCaptureRows.setState({ loading: true });
  const listed = await run(
    commands.listSessions(
      {
        domain: null,
        method: null,
        status_code: null,
        time_range: null,
        page,
        page_size: RELOAD_PAGE_SIZE,
        sort_by: "created_at",
        sort_order: "desc",
        is_pinned: filter.pinned ? true : null,
        is_important: null,
      },
      filter.query,
    ),
    { fallback: "Failed to load sessions:", report: "console" },
  );
  inFlight = false;
  const current = useCaptureRows.getState();
  if (current.key === key && listed !== undefined) {
    const rows = mapRows(listed.sessions);
    const total = typeof listed.total === "number" ? listed.total : current.total;
    if (page === 1) {
      useCaptureRows.setState({ rows: rows.slice(0, MAX_SESSIONS_IN_MEMORY), total, page: 1 });
    } else if (page === current.page + 1) {
      const seen = new Set(current.rows.map((row) => row.id));
      const added = rows.filter((row) => !seen.has(row.id));
      useCaptureRows.setState({ rows: current.rows.concat(added).slice(0, MAX_SESSIONS_IN_MEMORY), total, page });
    }
  }
  const next = queued;
  queued = null;
  if (next !== null && asked !== null) {
    void send(next);
    return;
  }
  useCaptureRows.setState({ loading: false });
}

// Asks `filter` over the whole capture (null: the loaded rows answer).
export function askCapture(filter: CaptureQuestion | null): void {
  const key = filter === null ? null : filterKey(filter);
  if (key === useCaptureRows.getState().key) return;
  asked = filter;
  if (key === null) {
    queued = null;
    useCaptureRows.setState({ ...idle, loading: inFlight });
    return;
  }
  useCaptureRows.setState({ key, rows: [], total: 0, page: 0 });
  if (inFlight) queued = 1;
  else void send(1);
}

// The next page of the question, when more rows answer it and there is room.
export function moreCapture(): boolean {
  const state = useCaptureRows.getState();
  if (state.key === null || state.loading || state.page === 0) return false;
  if (state.rows.length >= state.total || state.rows.length >= MAX_SESSIONS_IN_MEMORY) return false;
  void send(state.page + 1);
  return true;
}
