// Paging and keyboard selection of the session table. No React here.
import { MAX_SESSIONS_IN_MEMORY } from "../types";
import type { SessionRow } from "../../models/session";

export const LOAD_MORE_DISTANCE_PX = 500;
export const SCROLL_THROTTLE_MS = 100;
export const KEY_THROTTLE_MS = 16;

export const LOADING_MORE_TEXT = "正在加载更多...";
export const MEMORY_LIMIT_TEXT = `已达到内存上限（${MAX_SESSIONS_IN_MEMORY}），请筛选或清空以查看更多`;
export const ALL_LOADED_TEXT = "已加载全部数据";

// The table's latest values, as its window listeners and callbacks read them
// without being installed again at every render.
export interface TableLive {
  rows: SessionRow[];
  selectedId: string | null;
  loadedCount: number;
  totalSessions: number;
  loading: boolean;
  // The rows answer a question over the whole capture: its pages come next.
  capture?: boolean;
}

// More rows exist on the backend and there is room for them.
export function hasMore(loaded: number, total: number): boolean {
  return loaded < total && loaded < MAX_SESSIONS_IN_MEMORY;
}

export function shouldLoadMore(distanceToBottom: number, loaded: number, total: number, loading: boolean): boolean {
  return distanceToBottom < LOAD_MORE_DISTANCE_PX && !loading && hasMore(loaded, total);
}

// The footer row's text, or null for none.
export function footerText(loaded: number, total: number, loading: boolean): string | null {
  if (loading) return LOADING_MORE_TEXT;
  if (loaded >= MAX_SESSIONS_IN_MEMORY && total > loaded) return MEMORY_LIMIT_TEXT;
  if (!hasMore(loaded, total) && total > 200) return ALL_LOADED_TEXT;
  return null;
}

export const CAPTURE_QUERYING_TEXT = "正在全部记录中查找...";

// Which rows a filter was applied to, when that is not plain: over the whole
// capture (with its count) or over the loaded rows only.
export function scopeText(
  scope: "loaded" | "capture" | "loadedOnly",
  total: number,
  loaded: number,
  querying: boolean,
): string | null {
  if (scope === "capture") return querying && total === 0 ? CAPTURE_QUERYING_TEXT : `全部记录中共 ${total} 条匹配`;
  if (scope === "loadedOnly") return `此筛选仅作用于已加载的 ${loaded} 条记录`;
  return null;
}

export interface ViewWindow {
  scrollTop: number;
  height: number;
  rowHeight: number;
}

export type KeyStep =
  | { kind: "none" }
  // Bring the selected row into the middle of the view first.
  | { kind: "center"; index: number }
  | { kind: "select"; index: number };

// Arrow Down (+1) or Arrow Up (-1) with the current selection's index (-1 for
// none) among `count` rows.
export function arrowStep(direction: 1 | -1, selectedIndex: number, count: number, view: ViewWindow): KeyStep {
  if (count === 0) return { kind: "none" };
  if (selectedIndex < 0) return direction === 1 ? { kind: "select", index: 0 } : { kind: "none" };
  const top = selectedIndex * view.rowHeight;
  const inView = top + view.rowHeight > view.scrollTop && top < view.scrollTop + view.height;
  if (!inView) return { kind: "center", index: selectedIndex };
  const next = selectedIndex + direction;
  if (next < 0 || next >= count) return { kind: "none" };
  return { kind: "select", index: next };
}

// A key press in a text field belongs to the field.
export function isTextTarget(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).tagName !== "string") return false;
  const element = target as HTMLElement;
  const tag = element.tagName;
  if (tag === "TEXTAREA") return true;
  if (tag === "INPUT") {
    const type = ((element as HTMLInputElement).type || "text").toLowerCase();
    return !["checkbox", "radio", "button", "submit", "reset", "range", "color", "file"].includes(type);
  }
  return element.isContentEditable === true;
}

// The index of the row with `id`, searched outward from `hint` (where it was
// last seen): new rows arrive at the top, so a row usually moved by only the
// few rows that came in since. -1 when absent.
export function findRowIndex(rows: readonly { id: string }[], id: string | null, hint: number): number {
  if (id === null || rows.length === 0) return -1;
  const start = Math.min(Math.max(hint, 0), rows.length - 1);
  for (let step = 0; step < rows.length; step += 1) {
    const after = start + step;
    const before = start - step;
    if (after >= rows.length && before < 0) break;
    if (after < rows.length && rows[after].id === id) return after;
    if (step > 0 && before >= 0 && rows[before].id === id) return before;
  }
  return -1;
}
