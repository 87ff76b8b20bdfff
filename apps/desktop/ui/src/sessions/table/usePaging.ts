// Paging of the table: the next page is asked for when the list is scrolled
// near its end, one at a time. Scrolling is looked at no more than every
// 100 ms, the last position always.
import { useCallback, useEffect, useRef } from "react";
import type { RefObject } from "react";

import { useSessionStore } from "../sessionStore";
import { PAGE_SIZE } from "../../models/sessionColumns";
import { moreCapture } from "../captureRows";
import { LOAD_MORE_DISTANCE_PX, SCROLL_THROTTLE_MS, shouldLoadMore } from "./navigation";
import type { TableLive } from "./navigation";

// The scroll handler of the table's scrolling element.
export function usePaging(
  scrollRef: RefObject<HTMLElement | null>,
  live: RefObject<TableLive>,
  loadedCount: number,
  setLoading: (loading: boolean) => void,
): () => void {
  // The counter is the last page asked for; an empty list starts over.
  const page = useRef(1);
  useEffect(() => {
    if (loadedCount === 0) page.current = 1;
  }, [loadedCount]);

  const checkEnd = useCallback(() => {
    const element = scrollRef.current;
    if (!element) return;
    const { loadedCount: loaded, totalSessions: total, loading: busy } = live.current;
    const distance = element.scrollHeight - element.scrollTop - element.clientHeight;
    // The next page of the question over the whole capture.
    if (live.current.capture) {
      if (distance < LOAD_MORE_DISTANCE_PX) moreCapture();
      return;
    }
    if (!shouldLoadMore(distance, loaded, Math.max(total, loaded), busy)) return;
    const next = page.current + 1;
    live.current.loading = true;
    setLoading(true);
    useSessionStore
      .getState()
      .loadSessions(next, PAGE_SIZE, true)
      .then(
        () => {
          page.current = next;
        },
        (error: unknown) => console.error("Failed to load sessions:", error),
      )
      .finally(() => {
        live.current.loading = false;
        setLoading(false);
      });
  }, [scrollRef, live, setLoading]);

  const scrollTimer = useRef<{ last: number; timer: ReturnType<typeof setTimeout> | null }>({ last: 0, timer: null });
  const onScroll = useCallback(() => {
    const state = scrollTimer.current;
    const now = performance.now();
    if (state.timer) return;
    const wait = Math.max(0, SCROLL_THROTTLE_MS - (now - state.last));
    if (wait === 0) {
      state.last = now;
      checkEnd();
      return;
    }
    state.timer = setTimeout(() => {
      state.timer = null;
      state.last = performance.now();
      checkEnd();
    }, wait);
  }, [checkEnd]);
  useEffect(
    () => () => {
      if (scrollTimer.current.timer) clearTimeout(scrollTimer.current.timer);
    },
    [],
  );
  return onScroll;
}
