import { useEffect, useMemo, useRef } from "react";
import { useShallow } from "zustand/react/shallow";

import { askCapture, useCaptureRows } from "../captureRows";
import { sessionIndex } from "../liveMerge";
import { useSessionStore } from "../sessionStore";
import type { SessionRow } from "../../models/session";
import { captureFilter, mergeAnswered } from "./captureQuery";
import { buildRowTests, isFilterActive, passes, pickFilterState } from "./filters";
import { useFilteredSessions } from "./useFilteredSessions";

// Which rows a filter was applied to: all the loaded rows while they hold the
// whole capture; else the whole capture through the backend, or, for a filter
// only the loaded rows can answer, those rows alone.
export type FilterScope = "loaded" | "capture" | "loadedOnly";

export interface ShownSessions {
  rows: SessionRow[];
  scope: FilterScope;
  // The backend's count of matches (capture scope).
  total: number;
  loading: boolean;
  // How many rows the answer holds (capture scope), for paging.
  answered: number;
}

// The rows the table shows: the filtered loaded rows, joined by the backend's
// answer over the whole capture when the loaded rows do not hold it.
export function useShownSessions(): ShownSessions {
  const local = useFilteredSessions();
  const filters = useSessionStore(useShallow(pickFilterState));
  const loaded = useSessionStore((state) => state.sessions.length);
  const total = useSessionStore((state) => state.totalSessions);
  const active = isFilterActive(filters);
  const partial = loaded < total;
  const question = useMemo(() => (active && partial ? captureFilter(filters) : null), [active, partial, filters]);
  useEffect(() => askCapture(question), [question]);
  const capture = useCaptureRows();

  const tests = useMemo(() => buildRowTests(filters), [filters]);
  const verdicts = useRef(new WeakMap<SessionRow, boolean>());
  const lastTests = useRef(tests);
  if (lastTests.current !== tests) {
    lastTests.current = tests;
    verdicts.current = new WeakMap();
  }
  const rows = useMemo(() => {
    if (question === null || capture.key === null) return local;
    const sessions = useSessionStore.getState().sessions;
    sessionIndex.sync(sessions);
    const pass = (row: SessionRow) => {
      let verdict = verdicts.current.get(row);
      if (verdict === undefined) {
        verdict = passes(row, tests);
        verdicts.current.set(row, verdict);
      }
      return verdict;
    };
    return mergeAnswered(local, capture.rows, (id) => sessionIndex.has(id), pass);
  }, [question, capture.key, capture.rows, local, tests]);

  const scope: FilterScope = !active || !partial ? "loaded" : question !== null ? "capture" : "loadedOnly";
  return { rows, scope, total: capture.total, loading: capture.loading, answered: capture.rows.length };
}
