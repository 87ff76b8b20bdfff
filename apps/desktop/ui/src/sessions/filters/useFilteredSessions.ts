import { useRef } from "react";
import { useShallow } from "zustand/react/shallow";

import { useSessionStore } from "../sessionStore";
import type { SessionRow } from "../../models/session";
import { createFilteredSelector, isFilterActive, pickFilterState } from "./filters";

// The loaded rows that pass every filter, newest first. Recomputed only when
// the rows or a filter changed; a row that stayed the same object keeps its
// verdict.
export function useFilteredSessions(): SessionRow[] {
  const rows = useSessionStore((state) => state.sessions);
  const filters = useSessionStore(useShallow(pickFilterState));
  const select = useRef<ReturnType<typeof createFilteredSelector> | null>(null);
  select.current ??= createFilteredSelector();
  return select.current(rows, filters);
}

// Whether any filter narrows the list (the table's empty text depends on it).
export function useIsFilterActive(): boolean {
  return useSessionStore((state) => isFilterActive(pickFilterState(state)));
}
