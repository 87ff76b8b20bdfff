// The rows held at a breakpoint, from the window's breakpoint queue, with a
// clock that ticks every 250 ms only while something is held.
import { useCallback, useMemo, useRef } from "react";

import type { BreakpointHitEvent } from "../../platform/bindings";
import { useBreakpointStore } from "../../models/breakpointStore";
import { hitCountdown } from "../../models/breakpointCountdown";
import { useNow } from "../../ui/useNow";
import type { HeldAt } from "./TableCell";

export interface Held {
  at: HeldAt;
  progress: number;
}

export function useHeldRows(): (sessionId: string) => Held | null {
  const pending = useBreakpointStore((state) => state.pending);
  const now = useNow(250, pending.length > 0);
  const bySession = useMemo(() => {
    const map = new Map<string, BreakpointHitEvent>();
    for (const hit of pending) if (hit.session_id && !map.has(hit.session_id)) map.set(hit.session_id, hit);
    return map;
  }, [pending]);
  // The same object while the hit and its whole seconds stay, so the status
  // cell renders again only once a second.
  const cache = useRef(new Map<string, HeldAt>());
  return useCallback(
    (sessionId: string) => {
      const hit = bySession.get(sessionId);
      if (!hit) {
        cache.current.delete(sessionId);
        return null;
      }
      const { seconds, progress } = hitCountdown(hit, now);
      let at = cache.current.get(sessionId);
      if (!at || at.hit !== hit || at.seconds !== seconds) {
        at = { hit, seconds };
        cache.current.set(sessionId, at);
      }
      return { at, progress };
    },
    [bySession, now],
  );
}
