// Test helpers for the session table's tests: a laid-out scrolling element
// (jsdom lays nothing out), rows of the store, the store's loads and
// selection as stand-ins, and the table rendered in the theme.
import { Theme } from "@radix-ui/themes";
import { act, render, screen } from "@testing-library/react";
import { vi } from "vitest";

import { useProxyStore } from "../../models/proxyStore";
import { useSessionStore } from "../sessionStore";
import type { SessionRow } from "../../models/session";
import { defaultColumns } from "../../models/sessionColumns";
import { RequestTable } from "./RequestTable";

const VIEW_HEIGHT = 34 + 320; // the header and ten rows

export function layOutTable(): void {
  // jsdom lays nothing out: the scrolling table gets a size of its own.
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("st-scroll") ? VIEW_HEIGHT : 0;
    },
  });
  Object.defineProperty(HTMLElement.prototype, "clientWidth", {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("st-scroll") ? 1200 : 0;
    },
  });
  Object.defineProperty(HTMLElement.prototype, "scrollHeight", {
    configurable: true,
    get(this: HTMLElement) {
      const rows = Number(this.dataset.rowCount ?? 0);
      return 34 + rows * 32 + 32;
    },
  });
}

export function session(index: number, fields: Partial<SessionRow> = {}): SessionRow {
  return {
    id: `s${index}`,
    method: "GET",
    url: `http://origin.test/item/${index}`,
    domain: "origin.test",
    path: `/item/${index}`,
    protocol: "http",
    status: 200,
    durationMs: 10,
    time: Date.now(),
    response: {
      statusCode: 200,
      headers: {},
      setCookies: [],
      isStreaming: false,
      responseCancelled: false,
      bodyTruncated: false,
      bodySize: 100,
    },
    unread: false,
    ...fields,
  };
}

export function many(count: number): SessionRow[] {
  return Array.from({ length: count }, (_, i) => session(i));
}

const initialSession = useSessionStore.getState();
export const loadSessions = vi.fn(async () => {});
export const selectSession = vi.fn((id: string | null) => useSessionStore.setState({ selectedSessionId: id }));

export function show(rows: SessionRow[], total = rows.length) {
  act(() => useSessionStore.setState({ sessions: rows, totalSessions: total }));
  return render(
    <Theme>
      <RequestTable />
    </Theme>,
  );
}

export const bodyRows = () => screen.queryAllByRole("row").filter((row) => row.dataset.sessionId !== undefined);
export const headers = () => screen.getAllByRole("columnheader").map((cell) => cell.textContent);

export function resetTable(): void {
  window.localStorage.clear();
  loadSessions.mockClear();
  selectSession.mockClear();
  useSessionStore.setState(
    { ...initialSession, sessions: [], selectedSessionId: null, totalSessions: 0, loadSessions, selectSession },
    true,
  );
  useProxyStore.setState({ columns: defaultColumns(), isProxyRunning: true, isProxyPaused: false });
}
