import { useSessionStore } from "../sessionStore";
import type { SessionRow, SessionStoreState } from "../types";
import { createFilteredSelector, isFilterActive, pickFilterState } from "./filters";

// One answer for the whole window: every view that asks gets the same array,
// recomputed only when the rows or a filter changed.
const selectFiltered = createFilteredSelector();

export function selectFilteredSessions(state: SessionStoreState): SessionRow[] {
  return selectFiltered(state.sessions, state);
}

// The loaded rows that pass every filter, newest first.
export function useFilteredSessions(): SessionRow[] {
  return useSessionStore(selectFilteredSessions);
}

// Whether any filter narrows the list (the table's empty text depends on it).
export function useIsFilterActive(): boolean {
  return useSessionStore((state) => isFilterActive(pickFilterState(state)));
}
