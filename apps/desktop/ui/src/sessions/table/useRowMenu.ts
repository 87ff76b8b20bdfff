// The table's one context menu, on the row right-clicked: the row elements
// are reused for other sessions as the list moves, so the menu keeps the
// session it was opened on (its latest version while listed).
import { useCallback, useRef, useState } from "react";
import type { MouseEvent, RefObject } from "react";

import type { SessionRow } from "../../models/session";
import { findRowIndex } from "./navigation";
import type { TableLive } from "./navigation";

// What the menu is opened on before any right click.
const NO_ROW = { id: "" } as SessionRow;

export function useRowMenu(
  rows: SessionRow[],
  live: RefObject<TableLive>,
): { menuRow: SessionRow; onBodyContextMenu: (event: MouseEvent) => void } {
  const [menuId, setMenuId] = useState<string | null>(null);
  const menuHint = useRef(0);
  const menuSnapshot = useRef<SessionRow>(NO_ROW);
  const onBodyContextMenu = useCallback(
    (event: MouseEvent) => {
      const element = event.target instanceof Element ? event.target.closest("[data-session-id]") : null;
      const id = element?.getAttribute("data-session-id") ?? null;
      const list = live.current.rows;
      const index = findRowIndex(list, id, menuHint.current);
      if (index < 0) {
        event.preventDefault();
        return;
      }
      menuHint.current = index;
      menuSnapshot.current = list[index];
      setMenuId(list[index].id);
    },
    [live],
  );
  let menuRow = menuSnapshot.current;
  if (menuId !== null) {
    const index = findRowIndex(rows, menuId, menuHint.current);
    if (index >= 0) {
      menuHint.current = index;
      menuRow = rows[index];
      menuSnapshot.current = menuRow;
    }
  }
  return { menuRow, onBodyContextMenu };
}
