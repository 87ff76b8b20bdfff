// The window's queue of breakpoint hits waiting for a decision. Each window
// keeps its own, filled by its own subscription; a hit leaves only when the
// backend says it was resolved.
import { create } from "zustand";

import type { BreakpointHitEvent } from "../platform/bindings";

// Hits already resolved, so that a pending list read just before a
// resolution cannot bring one back. Bounded: old ids fall out first.
const RESOLVED_MEMORY = 1000;

export interface BreakpointState {
  pending: BreakpointHitEvent[];
  selectedHitId: string | null;
  addHit: (hit: BreakpointHitEvent) => void;
  upsertHit: (hit: BreakpointHitEvent) => void;
  // `timeout`: the backend let the hit go because its time ran out.
  removeHit: (hitId: string, timeout?: boolean) => void;
  selectHit: (hitId: string | null) => void;
  // Ids of resolved hits, oldest first.
  resolved: string[];
  // The last hit that left the queue, for the window to say why.
  lastRemoved: { hit: BreakpointHitEvent; timeout: boolean } | null;
  // Exchanges the backend let pass unheld because its queue was full, since
  // the queue was last empty.
  skipped: number;
  noteSkipped: () => void;
}

function byPriorityThenTime(a: BreakpointHitEvent, b: BreakpointHitEvent): number {
  const priority = (Number(b.priority) || 0) - (Number(a.priority) || 0);
  if (priority !== 0) return priority;
  return (Number(a.timestamp_ms) || 0) - (Number(b.timestamp_ms) || 0);
}

export const useBreakpointStore = create<BreakpointState>()((set) => ({
  pending: [],
  selectedHitId: null,
  resolved: [],
  lastRemoved: null,
  skipped: 0,
  noteSkipped: () => set((state) => ({ skipped: state.skipped + 1 })),
  addHit: (hit) =>
    set((state) => {
      if (state.resolved.includes(hit.hit_id)) return state;
      const pending = state.pending.filter((item) => item.hit_id !== hit.hit_id);
      pending.push(hit);
      // A stable sort: equal priority and time keep arrival order.
      pending.sort(byPriorityThenTime);
      return { pending, selectedHitId: state.selectedHitId ?? hit.hit_id };
    }),
  upsertHit: (hit) =>
    set((state) => {
      if (state.resolved.includes(hit.hit_id)) return state;
      const index = state.pending.findIndex((item) => item.hit_id === hit.hit_id);
      const pending = state.pending.slice();
      if (index >= 0) pending[index] = hit;
      else pending.push(hit);
      return { pending, selectedHitId: state.selectedHitId ?? hit.hit_id };
    }),
  removeHit: (hitId, timeout = false) =>
    set((state) => {
      const resolved = state.resolved.includes(hitId)
        ? state.resolved
        : [...state.resolved, hitId].slice(-RESOLVED_MEMORY);
      const index = state.pending.findIndex((item) => item.hit_id === hitId);
      if (index < 0) return { resolved };
      const hit = state.pending[index];
      const pending = state.pending.slice(0, index).concat(state.pending.slice(index + 1));
      const selectedHitId = state.selectedHitId === hitId ? (pending[0]?.hit_id ?? null) : state.selectedHitId;
      const skipped = pending.length === 0 ? 0 : state.skipped;
      return { pending, selectedHitId, resolved, lastRemoved: { hit, timeout }, skipped };
    }),
  selectHit: (hitId) => set({ selectedHitId: hitId }),
}));

// The pending hit of a session at a stage (the first in queue order), or null.
export function hitForSession(
  pending: readonly BreakpointHitEvent[],
  sessionId: string,
  stage?: "request" | "response",
): BreakpointHitEvent | null {
  for (const hit of pending) {
    if (hit.session_id !== sessionId) continue;
    if (stage && String(hit.stage).toLowerCase() !== stage) continue;
    return hit;
  }
  return null;
}
