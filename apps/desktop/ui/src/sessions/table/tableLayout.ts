// How the table lays itself out: its measured width, the visible columns'
// keys, the slots of the virtual rows and the step of the pending cells'
// animation.
import { useEffect, useLayoutEffect, useMemo, useState } from "react";
import type { RefObject } from "react";

import type { ColumnKey } from "../../models/sessionColumns";

// The virtual rows are keyed by their slot (the index modulo a power of two no
// smaller than the rendered count), not by session: when new rows arrive at
// the top or the list scrolls, the same row elements stay and only their text
// and classes change, instead of a new subtree per row in every frame.
export function slotCount(rendered: number): number {
  let size = 32;
  while (size < rendered) size *= 2;
  return size;
}

// The step of the pending cells' pulse and spinners (table.css), set on the
// table body outside React: a step restyles only the elements that show it.
const TICK_MS = 400;

export function useTableTick(scrollRef: { current: HTMLElement | null }): void {
  useEffect(() => {
    let tick = 0;
    const timer = setInterval(() => {
      tick = (tick + 1) % 4;
      const body = scrollRef.current?.querySelector<HTMLElement>(".st-body");
      if (body) body.dataset.tick = String(tick);
    }, TICK_MS);
    return () => clearInterval(timer);
  }, [scrollRef]);
}

// The same array for the same visible columns in the same order.
export function useStableKeys(keys: ColumnKey[]): readonly ColumnKey[] {
  const joined = keys.join(",");
  // Kept by the joined keys: a new array of the same keys is the same list.
  return useMemo(() => keys, [joined]);
}

// The element's inner width, measured on mount and on every resize.
export function useWidth(ref: RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    setWidth(element.clientWidth);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setWidth(element.clientWidth));
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}
