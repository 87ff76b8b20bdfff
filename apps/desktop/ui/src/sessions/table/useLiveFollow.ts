// The table follows live traffic only while the user is not looking at a
// row: scrolled away from the top, hovering the table or with a row's menu
// open, the new rows are counted instead of shown (liveFollow.ts), and the
// held rows stay even once the store let them go (keptRows.ts). Back at the
// top, with the pointer gone and the menu closed, it follows again.
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { RefObject } from "react";

import type { SessionRow } from "../../models/session";
import { clearKept, keepRows, useKeptRows } from "../keptRows";
import { holdNewRows, holdOf, holding, TOP_SLACK_PX } from "./liveFollow";
import type { Hold, HoldReasons } from "./liveFollow";

export interface LiveFollow {
  rows: SessionRow[];
  fresh: number;
  // Nothing holds the view: new rows come in at the top as they arrive.
  following: boolean;
  // Handlers of the scrolling element.
  onScroll: () => void;
  onPointerEnter: () => void;
  onPointerLeave: () => void;
  setMenuOpen: (open: boolean) => void;
  // Shows the counted rows: back to the top of the list.
  showNew: () => void;
}

export function useLiveFollow(
  all: SessionRow[],
  scrollRef: RefObject<HTMLElement | null>,
  resetKey: unknown,
): LiveFollow {
  const reasons = useRef<HoldReasons>({ scrolled: false, hovered: false, menu: false });
  const [shown, setShown] = useState<Hold | null>(null);
  // The rows on screen, for the moment a hold begins.
  const current = useRef<SessionRow[]>(all);

  // Another filter (or a reloaded list) is another list: it starts at its own top.
  const lastKey = useRef(resetKey);
  let held = shown;
  if (lastKey.current !== resetKey) {
    lastKey.current = resetKey;
    if (shown !== null) {
      held = holdOf(all);
      setShown(held);
    }
  }

  const kept = useKeptRows();
  const view = useMemo(
    () => holdNewRows(all, held, (row) => (kept.removed.has(row.id) ? null : (kept.rows.get(row.id) ?? row))),
    [all, held, kept],
  );
  current.current = view.rows;
  // What the view keeps is what the inspector and the row actions find.
  const keptHold = useRef<Hold | null>(null);
  useLayoutEffect(() => {
    if (keptHold.current !== held) {
      keptHold.current = held;
      clearKept();
    }
    if (held !== null) keepRows(view.kept);
  }, [held, view.kept]);

  const update = useCallback(() => {
    const hold = holding(reasons.current);
    setShown((was) => {
      if (!hold) return null;
      return was ?? holdOf(current.current);
    });
  }, []);

  const onScroll = useCallback(() => {
    const element = scrollRef.current;
    const scrolled = !!element && element.scrollTop > TOP_SLACK_PX;
    if (scrolled === reasons.current.scrolled) return;
    reasons.current.scrolled = scrolled;
    update();
  }, [scrollRef, update]);
  const onPointerEnter = useCallback(() => {
    reasons.current.hovered = true;
    update();
  }, [update]);
  const onPointerLeave = useCallback(() => {
    reasons.current.hovered = false;
    update();
  }, [update]);
  const setMenuOpen = useCallback(
    (open: boolean) => {
      reasons.current.menu = open;
      update();
    },
    [update],
  );
  const allRef = useRef(all);
  allRef.current = all;
  const showNew = useCallback(() => {
    const element = scrollRef.current;
    if (element) element.scrollTop = 0;
    reasons.current.scrolled = false;
    // Still hovered (the marker is in the table): what is shown now is held.
    setShown(holding(reasons.current) ? holdOf(allRef.current) : null);
  }, [scrollRef]);

  return {
    rows: view.rows,
    fresh: view.fresh,
    following: held === null,
    onScroll,
    onPointerEnter,
    onPointerLeave,
    setMenuOpen,
    showNew,
  };
}
