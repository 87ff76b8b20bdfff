import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { CSSProperties, PointerEvent as ReactPointerEvent } from "react";

import { useProxyStore } from "../../models/proxyStore";
import { SessionContextMenu } from "../actions";
import { ColumnHeaderFilter, useFilteredSessions } from "../filters";
import { useSessionStore } from "../sessionStore";
import { useHeldRows } from "./heldRows";
import type { SessionRow } from "../../models/session";
import { ColumnChooserPanel } from "../filters/ColumnChooser";
import {
  PAGE_SIZE,
  TABLE_HEADER_HEIGHT,
  TABLE_ROW_HEIGHT,
  layoutColumns,
  withWidth,
} from "../../models/sessionColumns";
import type { ColumnDef, ColumnKey } from "../../models/sessionColumns";
import { EmptyState } from "./EmptyState";
import {
  KEY_THROTTLE_MS,
  SCROLL_THROTTLE_MS,
  arrowStep,
  findRowIndex,
  footerText,
  isTextTarget,
  shouldLoadMore,
} from "./navigation";
import { RequestTableStatusBar, SCROLL_TO_SELECTED_EVENT } from "./RequestTableStatusBar";
import { cellStyle } from "./TableCell";
import { TableRow } from "./TableRow";
import "./table.css";

const OVERSCAN = 10;

// The virtual rows are keyed by their slot (the index modulo a power of two no
// smaller than the rendered count), not by session: when new rows arrive at
// the top or the list scrolls, the same row elements stay and only their text
// and classes change, instead of a new subtree per row in every frame.
function slotCount(rendered: number): number {
  let size = 32;
  while (size < rendered) size *= 2;
  return size;
}

// The step of the pending cells' pulse and spinners (table.css), set on the
// table body outside React: a step restyles only the elements that show it.
const TICK_MS = 400;

function useTableTick(scrollRef: { current: HTMLElement | null }): void {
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

// What the one context menu of the table is opened on before any right click.
const NO_ROW = { id: "" } as SessionRow;

// The same array for the same visible columns in the same order.
function useStableKeys(keys: ColumnKey[]): readonly ColumnKey[] {
  const joined = keys.join(",");
  // Kept by the joined keys: a new array of the same keys is the same list.
  return useMemo(() => keys, [joined]);
}

// The element's inner width, measured on mount and on every resize.
function useWidth(ref: React.RefObject<HTMLElement | null>): number {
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

interface HeaderProps {
  columns: ColumnDef[];
  keys: readonly ColumnKey[];
  widths: number[];
  onResize: (key: ColumnKey, width: number, done: boolean) => void;
  onChooser: (x: number, y: number) => void;
}

const HeaderRow = memo(function HeaderRow({ columns, keys, widths, onResize, onChooser }: HeaderProps) {
  const labels = useMemo(() => new Map(columns.map((column) => [column.key, column.label])), [columns]);
  const startResize = (key: ColumnKey, index: number) => (event: ReactPointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    const handle = event.currentTarget;
    const pointer = event.pointerId;
    handle.setPointerCapture?.(pointer);
    const startX = event.clientX;
    const startWidth = widths[index];
    let frame = 0;
    let latest = startWidth;
    const move = (e: PointerEvent) => {
      latest = startWidth + e.clientX - startX;
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        onResize(key, latest, false);
      });
    };
    const up = (e: PointerEvent) => {
      if (frame) cancelAnimationFrame(frame);
      latest = startWidth + e.clientX - startX;
      onResize(key, latest, true);
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", up);
      handle.removeEventListener("pointercancel", up);
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", up);
    handle.addEventListener("pointercancel", up);
  };
  return (
    <div
      className="st-header"
      role="row"
      style={{ height: TABLE_HEADER_HEIGHT }}
      onContextMenu={(event) => {
        event.preventDefault();
        onChooser(event.clientX, event.clientY);
      }}
    >
      {keys.map((key, index) => (
        <div key={key} className="st-cell st-head-cell" style={cellStyle(key)} role="columnheader" data-col={key}>
          <span className="st-text">{labels.get(key)}</span>
          <ColumnHeaderFilter columnKey={key} />
          <div
            className="st-resize"
            role="separator"
            aria-orientation="vertical"
            aria-label={`调整 ${labels.get(key) ?? key} 宽度`}
            onPointerDown={startResize(key, index)}
            onClick={(e) => e.stopPropagation()}
          />
        </div>
      ))}
    </div>
  );
});

// The selected row of the loaded list (not only of the filtered one), found
// from where it was last seen.
function useSelectedRow(): SessionRow | null {
  const hint = useRef(0);
  return useSessionStore((state) => {
    const index = findRowIndex(state.sessions, state.selectedSessionId, hint.current);
    if (index >= 0) hint.current = index;
    return index >= 0 ? state.sessions[index] : null;
  });
}

// The session table: sticky header, the filtered rows in a virtual list with
// paging at the end, arrow-key selection, and the status bar below.
export function RequestTable() {
  const rows = useFilteredSessions();
  const loadedCount = useSessionStore((state) => state.sessions.length);
  const totalSessions = useSessionStore((state) => state.totalSessions);
  const selectedId = useSessionStore((state) => state.selectedSessionId);
  const selectSession = useSessionStore((state) => state.selectSession);
  const columns = useProxyStore((state) => state.columns);
  const updateColumns = useProxyStore((state) => state.updateColumns);
  const selectedRow = useSelectedRow();
  const heldAt = useHeldRows();

  const scrollRef = useRef<HTMLDivElement>(null);
  useTableTick(scrollRef);
  const containerWidth = useWidth(scrollRef);
  const layout = useMemo(() => layoutColumns(columns, containerWidth), [columns, containerWidth]);
  const keys = useStableKeys(layout.keys);
  const [chooser, setChooser] = useState<{ x: number; y: number } | null>(null);
  const [loading, setLoading] = useState(false);

  const innerStyle = useMemo(() => {
    const style: Record<string, string | number> = { width: layout.tableWidth };
    layout.keys.forEach((key, index) => {
      style[`--st-col-${key}`] = `${layout.widths[index]}px`;
    });
    return style as CSSProperties;
  }, [layout]);

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => TABLE_ROW_HEIGHT,
    overscan: OVERSCAN,
    scrollMargin: TABLE_HEADER_HEIGHT,
    scrollPaddingStart: TABLE_HEADER_HEIGHT,
  });

  // Latest values for the window listeners, without re-installing them.
  const live = useRef({ rows, selectedId, loadedCount, totalSessions, loading });
  live.current = { rows, selectedId, loadedCount, totalSessions, loading };
  const selectedHint = useRef(0);

  const onSelect = useCallback((id: string) => selectSession(id), [selectSession]);

  // One context menu for the whole table, on the row right-clicked: the row
  // elements are reused for other sessions as the list moves, so the menu
  // keeps the session it was opened on (its latest version while listed).
  const [menuId, setMenuId] = useState<string | null>(null);
  const menuHint = useRef(0);
  const menuSnapshot = useRef<SessionRow>(NO_ROW);
  const onBodyContextMenu = useCallback((event: React.MouseEvent) => {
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
  }, []);
  let menuRow = menuSnapshot.current;
  if (menuId !== null) {
    const index = findRowIndex(rows, menuId, menuHint.current);
    if (index >= 0) {
      menuHint.current = index;
      menuRow = rows[index];
      menuSnapshot.current = menuRow;
    }
  }

  const onResize = useCallback(
    (key: ColumnKey, width: number, done: boolean) => updateColumns((list) => withWidth(list, key, width), done),
    [updateColumns],
  );
  const onChooser = useCallback((x: number, y: number) => setChooser({ x, y }), []);
  const closeChooser = useCallback(() => setChooser(null), []);

  // Paging: the counter is the last page asked for; an empty list starts over.
  const page = useRef(1);
  useEffect(() => {
    if (loadedCount === 0) page.current = 1;
  }, [loadedCount]);

  const checkEnd = useCallback(() => {
    const element = scrollRef.current;
    if (!element) return;
    const { loadedCount: loaded, totalSessions: total, loading: busy } = live.current;
    const distance = element.scrollHeight - element.scrollTop - element.clientHeight;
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
  }, []);

  // Scrolling is looked at no more than every 100 ms, the last position always.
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

  const items = virtualizer.getVirtualItems();
  const slots = slotCount(items.length);
  const footer = footerText(loadedCount, Math.max(totalSessions, loadedCount), loading);

  return (
    <div className="request-table" data-testid="request-table">
      <div
        ref={scrollRef}
        className="st-scroll"
        data-testid="session-table-scroll"
        role="grid"
        aria-label="请求列表"
        aria-rowcount={rows.length + 1}
        data-row-count={rows.length}
        onScroll={onScroll}
      >
        <div className="st-inner" style={innerStyle}>
          <HeaderRow columns={columns} keys={keys} widths={layout.widths} onResize={onResize} onChooser={onChooser} />
          {rows.length === 0 ? (
            <EmptyState />
          ) : (
            <SessionContextMenu session={menuRow}>
              <div
                className="st-body"
                role="rowgroup"
                style={{ height: virtualizer.getTotalSize() }}
                onContextMenu={onBodyContextMenu}
              >
                {items.map((item) => {
                  const row = rows[item.index];
                  const held = heldAt(row.id);
                  return (
                    <div
                      key={item.index % slots}
                      className="st-vrow"
                      data-index={item.index}
                      style={{ transform: `translateY(${item.start - TABLE_HEADER_HEIGHT}px)` }}
                    >
                      <TableRow
                        row={row}
                        selected={row.id === selectedId}
                        keys={keys}
                        onSelect={onSelect}
                        held={held?.at}
                        heldProgress={held?.progress}
                      />
                    </div>
                  );
                })}
              </div>
            </SessionContextMenu>
          )}
          {rows.length > 0 && footer !== null && (
            <div className="st-footer" data-testid="request-table-footer">
              {footer}
            </div>
          )}
        </div>
      </div>
      <RequestTableStatusBar row={selectedRow} />
      {chooser && <ColumnChooserPanel x={chooser.x} y={chooser.y} onClose={closeChooser} />}
    </div>
  );
}
