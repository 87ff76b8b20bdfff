// The breakpoint hits still waiting for a decision, by session, for the
// inspector's countdown.
import { useEffect } from "react";
import { create } from "zustand";

import type { BreakpointEvent, BreakpointHitEvent } from "../../platform/bindings";
import { Channel, commands, run, runOk } from "../../platform/commands";
import { page } from "../../platform/transport";

interface PendingHitsState {
  hits: Record<string, BreakpointHitEvent>;
  add: (hit: BreakpointHitEvent) => void;
  remove: (hitId: string) => void;
  replace: (hits: BreakpointHitEvent[]) => void;
}

export const usePendingHits = create<PendingHitsState>()((set) => ({
  hits: {},
  add: (hit) => set((state) => ({ hits: { ...state.hits, [hit.hit_id]: hit } })),
  remove: (hitId) =>
    set((state) => {
      if (!(hitId in state.hits)) return state;
      const hits = { ...state.hits };
      delete hits[hitId];
      return { hits };
    }),
  replace: (hits) => set({ hits: Object.fromEntries(hits.map((hit) => [hit.hit_id, hit])) }),
}));

export function pendingHitFor(
  hits: Record<string, BreakpointHitEvent>,
  sessionId: string,
  stage: "request" | "response",
): BreakpointHitEvent | null {
  for (const hit of Object.values(hits)) {
    if (hit.session_id === sessionId && String(hit.stage).toLowerCase() === stage) return hit;
  }
  return null;
}

export function applyBreakpointEvent(event: BreakpointEvent): void {
  const store = usePendingHits.getState();
  if (event.type === "Hit") store.add(event.data);
  else if (event.type === "Resolved") {
    const data = event.data as { hit_id?: unknown };
    if (typeof data.hit_id === "string") store.remove(data.hit_id);
  }
}

// Keeps the pending hits current while the inspector is shown.
export function usePendingBreakpointHits(): void {
  useEffect(() => {
    if (!page.token) return;
    const channel = new Channel<BreakpointEvent>(applyBreakpointEvent);
    let live = true;
    void runOk(commands.subscribeBreakpointEvents(channel), { fallback: "订阅断点事件失败:", report: "console" });
    // Hits that could not be read leave the list to the events.
    void run(commands.getPendingBreakpointHits(), {
      fallback: "读取待处理断点失败",
      report: "console",
      log: false,
    }).then((hits) => {
      if (live && hits !== undefined) hits.forEach((hit) => usePendingHits.getState().add(hit));
    });
    return () => {
      live = false;
      channel.close();
    };
  }, []);
}
