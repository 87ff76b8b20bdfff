// The selection as the table follows it: the selected row found again where
// it moved, the status bar's scroll to it, and Arrow Up and Down moving it.
import type { Virtualizer } from "@tanstack/react-virtual";
import { useCallback, useEffect, useRef } from "react";
import type { RefObject } from "react";

import { selectSelectedSession } from "../selectedRow";
import { useSessionStore } from "../sessionStore";
import type { SessionRow } from "../../models/session";
import { TABLE_HEADER_HEIGHT, TABLE_ROW_HEIGHT } from "../../models/sessionColumns";
import { KEY_THROTTLE_MS, arrowStep, findRowIndex, isTextTarget } from "./navigation";
import type { TableLive } from "./navigation";
import { SCROLL_TO_SELECTED_EVENT } from "./RequestTableStatusBar";

// The selected row of the loaded list (not only of the filtered one), as the
// inspector shows it.
export function useSelectedRow(): SessionRow | null {
  return useSessionStore(selectSelectedSession);
}

export function useSelectionKeys(
  scrollRef: RefObject<HTMLElement | null>,
  live: RefObject<TableLive>,
  virtualizer: Virtualizer<HTMLDivElement, Element>,
): void {
  const selectedHint = useRef(0);

  const scrollToSelected = useCallback(() => {
    const { rows: list, selectedId: id } = live.current;
    const index = findRowIndex(list, id, selectedHint.current);
    if (index < 0) return;
    selectedHint.current = index;
    virtualizer.scrollToIndex(index, { align: "center" });
  }, [virtualizer]);

  useEffect(() => {
    window.addEventListener(SCROLL_TO_SELECTED_EVENT, scrollToSelected);
    return () => window.removeEventListener(SCROLL_TO_SELECTED_EVENT, scrollToSelected);
  }, [scrollToSelected]);

  // Arrow Up and Down move the selection, at most once per 16 ms; keys typed
  // into a text field stay there.
  const lastKey = useRef(0);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
      if (event.altKey || event.ctrlKey || event.metaKey || isTextTarget(event.target)) return;
      if (event.defaultPrevented) return;
      const element = scrollRef.current;
      if (!element) return;
      event.preventDefault();
      const now = performance.now();
      if (now - lastKey.current < KEY_THROTTLE_MS) return;
      lastKey.current = now;
      const { rows: list, selectedId: id } = live.current;
      const index = findRowIndex(list, id, selectedHint.current);
      if (index >= 0) selectedHint.current = index;
      const step = arrowStep(event.key === "ArrowDown" ? 1 : -1, index, list.length, {
        scrollTop: element.scrollTop,
        height: element.clientHeight - TABLE_HEADER_HEIGHT,
        rowHeight: TABLE_ROW_HEIGHT,
      });
      if (step.kind === "center") virtualizer.scrollToIndex(step.index, { align: "center" });
      else if (step.kind === "select") {
        selectedHint.current = step.index;
        useSessionStore.getState().selectSession(list[step.index].id);
        virtualizer.scrollToIndex(step.index, { align: "auto" });
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [virtualizer]);
}
