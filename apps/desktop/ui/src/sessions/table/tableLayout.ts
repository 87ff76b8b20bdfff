// How the table lays itself out: its measured width, the visible columns'
// keys, the keys of the virtual rows, the step of the spinners' animation and
// when new rows render.
import { useDeferredValue, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { RefObject } from "react";

import type { SessionRow } from "../../models/session";
import type { ColumnKey } from "../../models/sessionColumns";

// The keys of the rendered rows. A row rendered last time keeps its key, so
// it keeps its elements and renders no more when others arrive above it or
// the list scrolls: only the arrivals are new. When none of the rows rendered
// last is rendered still (traffic faster than the rows in view, a jump far
// down the list), the new rows take the last keys in their order, so that the
// same elements take the new rows' texts rather than a whole new subtree for
// each row, and none of them moves. Keys are made here, never a session's id:
// a session scrolled back into view can find its id's key held by another.
interface RowKeyState {
  byId: ReadonlyMap<string, string>;
  order: readonly string[];
  keys: string[];
}

export function useRowKeys(ids: readonly string[]): string[] {
  const last = useRef<RowKeyState>({ byId: new Map(), order: [], keys: [] });
  const made = useRef(0);
  const keys = rowKeys(last.current, ids, () => `row:${made.current++}`);
  useLayoutEffect(() => {
    if (keys === last.current.keys) return;
    const byId = new Map<string, string>();
    ids.forEach((id, i) => byId.set(id, keys[i]));
    last.current = { byId, order: ids, keys };
  });
  return keys;
}

export function rowKeys(last: RowKeyState, ids: readonly string[], make: () => string): string[] {
  // The same rows as the last render (one for something else than the rows):
  // the same keys.
  if (ids.length === last.order.length && ids.every((id, i) => id === last.order[i])) return last.keys;
  if (ids.some((id) => last.byId.has(id))) return ids.map((id) => last.byId.get(id) ?? make());
  return ids.map((_, i) => last.keys[i] ?? make());
}

// The step of the spinners and of a streaming row's pulsing text (table.css),
// set on the table body outside React: a step restyles only the elements
// that show it. (A pending row's pulse is the compositor's: PendingVeils.tsx.)
// A step waits for the table's next render, up to TICK_WAIT_MS: when traffic
// renders new rows, those are styled anyway, and the step then restyles
// little more in the same frame instead of nearly as much again in a frame of
// its own.
const TICK_MS = 400;
const TICK_WAIT_MS = 150;

export function useTableTick(scrollRef: { current: HTMLElement | null }): void {
  const due = useRef<(() => void) | null>(null);
  useEffect(() => {
    let tick = 0;
    let wait: ReturnType<typeof setTimeout> | null = null;
    const step = () => {
      if (wait !== null) clearTimeout(wait);
      wait = null;
      due.current = null;
      tick = (tick + 1) % 4;
      const body = scrollRef.current?.querySelector<HTMLElement>(".st-body");
      if (body) body.dataset.tick = String(tick);
    };
    const timer = setInterval(() => {
      due.current?.();
      due.current = step;
      wait = setTimeout(step, TICK_WAIT_MS);
    }, TICK_MS);
    return () => {
      clearInterval(timer);
      if (wait !== null) clearTimeout(wait);
      due.current = null;
    };
  }, [scrollRef]);
  // After each render of the table.
  useLayoutEffect(() => due.current?.());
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

// The rows to render. While the table follows live traffic (`live`), a
// merge's rows render in the merge itself and the next frame draws them: each
// merge under traffic brings a whole screen of rows anyway, and one rendered
// in the background would reach the screen a few frames later. While the view
// is held (scrolled, hovered), many new rows render in the background instead,
// in slices between frames (a deferred value), so that a scroll is drawn
// before them. A change of a few rows renders at once (cheap, and at a
// trickle a frame sooner), and so does a change of `resetKey` (the filters):
// the keystroke's answer is drawn with it, and a hold of the view starts from
// the new filter's rows. Once rows were rendered at once, the current ones are
// kept until the background ones have caught up, so the table never goes back.
const FEW_ARRIVALS = 8;
const NOTHING: SessionRow[] = [];

export function useRenderedRows(rows: SessionRow[], resetKey: unknown, live: boolean): SessionRow[] {
  // Rendering at once, nothing is deferred: no second render in the background.
  const deferred = useDeferredValue(live ? NOTHING : rows);
  // Each list numbered when it is given, again when it comes back (an
  // unfiltered list is the store's own array, seen before the filter).
  const order = useRef(new WeakMap<SessionRow[], number>());
  const count = useRef(0);
  const given = useRef<SessionRow[] | null>(null);
  if (given.current !== rows) {
    given.current = rows;
    order.current.set(rows, ++count.current);
  }
  const lastKey = useRef(resetKey);
  const last = useRef<SessionRow[] | null>(null);
  const forced = useRef(0);
  if (live || lastKey.current !== resetKey || fewArrivals(last.current, rows)) {
    lastKey.current = resetKey;
    forced.current = order.current.get(rows) ?? 0;
  }
  if (forced.current !== 0 && (order.current.get(deferred) ?? 0) >= forced.current) forced.current = 0;
  const out = forced.current !== 0 ? rows : deferred;
  useLayoutEffect(() => {
    last.current = out;
  });
  return out;
}

// Whether `after` holds at most a few rows more at its top than `before`.
function fewArrivals(before: readonly SessionRow[] | null, after: readonly SessionRow[]): boolean {
  if (before === null || before === after) return false;
  if (before.length === 0) return after.length <= FEW_ARRIVALS;
  const top = before[0].id;
  const end = Math.min(after.length, FEW_ARRIVALS + 1);
  for (let i = 0; i < end; i++) if (after[i].id === top) return true;
  return false;
}
