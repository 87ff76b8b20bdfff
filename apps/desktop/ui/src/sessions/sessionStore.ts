// The main window's loaded sessions. The session screen fills it; the exit
// confirmation reads it.
import { create } from "zustand";

import type { SavedMarks } from "./saved";

export interface SessionRowBase extends SavedMarks {
  id: string;
}

interface SessionStoreState {
  sessions: SessionRowBase[];
}

export const useSessionStore = create<SessionStoreState>()(() => ({ sessions: [] }));
