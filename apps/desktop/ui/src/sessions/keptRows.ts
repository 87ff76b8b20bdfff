// The rows a held view keeps on screen after the store let them go. The store
// holds the newest sessions only; at a few thousand a second every row of a
// view the user holds still (scrolled, hovered, a menu open) falls off its end
// within a second. The table keeps showing them until the hold ends, and the
// screens that act on a row (the inspector, the marks, a delete) find them
// here.
import { create } from "zustand";

import type { SessionRow } from "../models/session";
import { mergeRow } from "./rowIndex";

interface KeptRowsState {
  rows: ReadonlyMap<string, SessionRow>;
  // Deleted while kept: left out of the view until the hold ends.
  removed: ReadonlySet<string>;
}

const NO_ROWS: ReadonlyMap<string, SessionRow> = new Map();
const NO_IDS: ReadonlySet<string> = new Set();

export const useKeptRows = create<KeptRowsState>()(() => ({ rows: NO_ROWS, removed: NO_IDS }));

// The held view's rows that the store no longer has, in the view's order.
// A row kept already keeps its own version (its marks may have changed).
export function keepRows(rows: readonly SessionRow[]): void {
  const state = useKeptRows.getState();
  if (rows.length === state.rows.size && rows.every((row) => state.rows.has(row.id))) return;
  const next = new Map<string, SessionRow>();
  for (const row of rows) next.set(row.id, state.rows.get(row.id) ?? row);
  useKeptRows.setState({ rows: next });
}

// The hold ended (or the list was reloaded): nothing is kept.
export function clearKept(): void {
  const state = useKeptRows.getState();
  if (state.rows.size > 0 || state.removed.size > 0) useKeptRows.setState({ rows: NO_ROWS, removed: NO_IDS });
}

export function keptRow(id: string | null): SessionRow | undefined {
  return id === null ? undefined : useKeptRows.getState().rows.get(id);
}

// Applies a change of a kept row's fields, merged as the store merges its
// rows; false when it is not kept.
export function patchKept(id: string, patch: Partial<SessionRow>): boolean {
  const state = useKeptRows.getState();
  const row = state.rows.get(id);
  if (!row) return false;
  const next = new Map(state.rows);
  next.set(id, mergeRow(row, { ...patch, id }));
  useKeptRows.setState({ rows: next });
  return true;
}

// A kept row the backend deleted leaves the view.
export function dropKept(id: string): void {
  const state = useKeptRows.getState();
  if (!state.rows.has(id)) return;
  const rows = new Map(state.rows);
  rows.delete(id);
  useKeptRows.setState({ rows, removed: new Set(state.removed).add(id) });
}
