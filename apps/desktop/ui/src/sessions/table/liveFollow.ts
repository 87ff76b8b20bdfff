// Holding the view still while the user looks at it. New sessions arrive at
// the top of the list; while the table is scrolled away from the top, hovered
// or has a menu open, the rows that arrived since are kept out of the list
// shown (and only counted), so the rows under the pointer do not move. No
// React here.
import type { SessionRow } from "../../models/session";

export const NEW_ROWS_SUFFIX = " 条新请求";

export function newRowsText(count: number): string {
  return `${count}${NEW_ROWS_SUFFIX}`;
}

export interface Held {
  // The rows shown: `rows` without the ones that arrived since the hold.
  rows: SessionRow[];
  // How many were left out at the top.
  fresh: number;
}

// `shown` is the set of ids on screen when the hold began (null: no hold).
// The rows that arrived since are the leading ones it does not know; a row
// that merely changed keeps its place. When nothing of the held list is left
// (the list was reloaded), everything is shown.
export function holdNewRows(rows: SessionRow[], shown: ReadonlySet<string> | null): Held {
  if (shown === null) return { rows, fresh: 0 };
  let fresh = 0;
  while (fresh < rows.length && !shown.has(rows[fresh].id)) fresh += 1;
  if (fresh === 0) return { rows, fresh: 0 };
  if (fresh === rows.length) return { rows, fresh: 0 };
  return { rows: rows.slice(fresh), fresh };
}

// Why the view holds still; any one of them is enough.
export interface HoldReasons {
  scrolled: boolean;
  hovered: boolean;
  menu: boolean;
}

export function holding(reasons: HoldReasons): boolean {
  return reasons.scrolled || reasons.hovered || reasons.menu;
}

// Scrolled this far from the top counts as away from it (sub-pixel scrolling
// leaves a fraction).
export const TOP_SLACK_PX = 2;
