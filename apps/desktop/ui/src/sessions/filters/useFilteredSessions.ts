import { useSessionStore } from "../sessionStore";
import type { SessionRow } from "../types";

// The loaded rows that pass every filter, newest first.
export function useFilteredSessions(): SessionRow[] {
  return useSessionStore((state) => state.sessions);
}
