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
  // The rows shown: `rows` without the ones that arrived since the hold, and
  // the held rows that fell off its end meanwhile.
  rows: SessionRow[];
  // How many were left out at the top.
  fresh: number;
  // The held rows shown that `rows` no longer has.
  kept: SessionRow[];
}

// The rows on screen when a hold began, in their order.
export interface Hold {
  ids: ReadonlySet<string>;
  rows: readonly SessionRow[];
}

export function holdOf(rows: readonly SessionRow[]): Hold {
  return { ids: new Set(rows.map((row) => row.id)), rows };
}

const NONE: SessionRow[] = [];

// The rows that arrived since the hold are the leading ones it does not know;
// a row that merely changed keeps its place. The list keeps only the newest
// sessions, so under heavy traffic the held rows fall off its end: those
// below the last held row still in it stay shown (as `kept`, in the version
// `keptVersion` gives, unless `removed`); a held row missing above that one
// was deleted and is not. A list reloaded or filtered anew is another list
// and starts a hold of its own (useLiveFollow.ts).
export function holdNewRows(
  rows: SessionRow[],
  hold: Hold | null,
  keptVersion: (row: SessionRow) => SessionRow | null = (row) => row,
): Held {
  if (hold === null || hold.rows.length === 0) return { rows, fresh: 0, kept: NONE };
  let fresh = 0;
  while (fresh < rows.length && !hold.ids.has(rows[fresh].id)) fresh += 1;
  const shown = fresh === 0 ? rows : rows.slice(fresh);
  // The held rows below the last one the list still has.
  let last = hold.rows.length - 1;
  const tail = shown.length > 0 ? shown[shown.length - 1].id : null;
  if (tail !== null && hold.rows[last].id === tail) return { rows: shown, fresh, kept: NONE };
  const present = new Set<string>();
  for (const row of shown) if (hold.ids.has(row.id)) present.add(row.id);
  while (last >= 0 && !present.has(hold.rows[last].id)) last -= 1;
  const kept: SessionRow[] = [];
  for (let i = last + 1; i < hold.rows.length; i++) {
    const row = keptVersion(hold.rows[i]);
    if (row !== null) kept.push(row);
  }
  if (kept.length === 0) return { rows: shown, fresh, kept: NONE };
  return { rows: shown.concat(kept), fresh, kept };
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
