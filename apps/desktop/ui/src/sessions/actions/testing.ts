// Test helpers: rows put into the session store directly, with stand-ins for
// the store operations the row actions call.
import { vi } from "vitest";

import { useSessionStore } from "../sessionStore";
import type { SessionStoreState } from "../types";
import type { SessionRow } from "../../models/session";

export interface StoreCalls {
  merged: (Partial<SessionRow> & { id: string })[];
  deleted: string[];
  flashed: string[][];
}

type ClearUnsaved = SessionStoreState["clearUnsavedSessions"];

export function seedStore(
  rows: SessionRow[],
  clearUnsaved: () => Promise<unknown> = async () => ({ status: "ok", data: null }),
): StoreCalls {
  const calls: StoreCalls = { merged: [], deleted: [], flashed: [] };
  useSessionStore.setState({
    sessions: rows,
    addSession: (partial) => {
      calls.merged.push(partial);
      const sessions = useSessionStore.getState().sessions;
      const at = sessions.findIndex((row) => row.id === partial.id);
      const next =
        at < 0 ? [{ ...partial }, ...sessions] : sessions.map((row, i) => (i === at ? { ...row, ...partial } : row));
      useSessionStore.setState({ sessions: next });
    },
    deleteSession: (id) => {
      calls.deleted.push(id);
      useSessionStore.setState({ sessions: useSessionStore.getState().sessions.filter((row) => row.id !== id) });
    },
    flashSidebarFilters: (keys) => void calls.flashed.push(keys),
    clearUnsavedSessions: vi.fn(clearUnsaved) as unknown as ClearUnsaved,
  });
  return calls;
}

export function row(id: string, extra: Partial<SessionRow> = {}): SessionRow {
  return {
    id,
    method: "POST",
    url: `http://127.0.0.1:9/${id}`,
    domain: "127.0.0.1",
    path: `/${id}`,
    status: 200,
    request: {
      method: "POST",
      url: `http://127.0.0.1:9/${id}`,
      headers: { "Content-Type": "text/plain" },
      body: "it's",
      bodyTruncated: false,
    },
    ...extra,
  };
}
