// The selected session's row, for the inspector and the table's status bar.
// Under heavy traffic the newest sessions push the selected one out of the
// store within seconds: a held view keeps it (keptRows.ts), and after that
// the inspector keeps the last version it showed, until another row is
// selected or the list is reloaded.
import type { SessionRow } from "../models/session";
import { keptRow } from "./keptRows";
import type { SessionStoreState } from "./types";

export type SelectionState = Pick<SessionStoreState, "sessions" | "selectedSessionId"> &
  Partial<Pick<SessionStoreState, "listEpoch">>;

// The last position the row was found at is tried first, so a burst of
// events costs no scan while the selection stays put.
let lastIndex = 0;
let last: { row: SessionRow; epoch: number | undefined } | null = null;

export function selectSelectedSession(state: SelectionState): SessionRow | null {
  const id = state.selectedSessionId;
  if (id === null) return null;
  const rows = state.sessions;
  let row: SessionRow | undefined = rows[lastIndex]?.id === id ? rows[lastIndex] : undefined;
  if (!row) {
    const at = rows.findIndex((candidate) => candidate.id === id);
    if (at >= 0) {
      lastIndex = at;
      row = rows[at];
    }
  }
  row ??= keptRow(id);
  if (row) {
    last = { row, epoch: state.listEpoch };
    return row;
  }
  return last !== null && last.row.id === id && last.epoch === state.listEpoch ? last.row : null;
}
