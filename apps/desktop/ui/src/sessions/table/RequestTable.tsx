import { useVirtualizer } from "@tanstack/react-virtual";
import { useCallback, useMemo, useRef, useState } from "react";
import type { CSSProperties, PointerEvent } from "react";

import { useProxyStore } from "../../models/proxyStore";
import { SessionContextMenu } from "../actions";
import { useShownSessions } from "../filters/useCaptureFilter";
import { pickFilterState } from "../filters/filters";
import { useShallow } from "zustand/react/shallow";

import { useSessionStore } from "../sessionStore";
import { useHeldRows } from "./heldRows";
import { ColumnChooserPanel } from "../filters/ColumnChooser";
import { TABLE_HEADER_HEIGHT, TABLE_ROW_HEIGHT, layoutColumns, withWidth } from "../../models/sessionColumns";
import type { ColumnKey } from "../../models/sessionColumns";
import { EmptyState } from "./EmptyState";
import { footerText, scopeText } from "./navigation";
import type { TableLive } from "./navigation";
import { RequestTableStatusBar } from "./RequestTableStatusBar";
import { useRenderedRows, useRowKeys, useStableKeys, useTableTick, useWidth } from "./tableLayout";
import { HeaderRow } from "./TableHeader";
import { pendingVeil, TableRow } from "./TableRow";
import { PendingVeils } from "./PendingVeils";
import type { Veil } from "./PendingVeils";
import { usePaging } from "./usePaging";
import { newRowsText } from "./liveFollow";
import { useLiveFollow } from "./useLiveFollow";
import { useRowMenu } from "./useRowMenu";
import { useSelectedRow, useSelectionKeys } from "./useSelectionKeys";
import "./table.css";

// Rows rendered past the visible ones. While the table follows live traffic
// at its top nobody scrolls it (a scroll or a pointer over it holds the view
// first), and every merge renders the rows below the fold again for nothing.
const OVERSCAN = 10;
const FOLLOWING_OVERSCAN = 1;

// The session table: sticky header, the filtered rows in a virtual list with
// paging at the end, arrow-key selection, and the status bar below.
export function RequestTable() {
  const shown = useShownSessions();
  const filters = useSessionStore(useShallow(pickFilterState));
  const loadedCount = useSessionStore((state) => state.sessions.length);
  const totalSessions = useSessionStore((state) => state.totalSessions);
  const listEpoch = useSessionStore((state) => state.listEpoch);
  const selectedId = useSessionStore((state) => state.selectedSessionId);
  const selectSession = useSessionStore((state) => state.selectSession);
  const columns = useProxyStore((state) => state.columns);
  const updateColumns = useProxyStore((state) => state.updateColumns);
  const selectedRow = useSelectedRow();
  const heldAt = useHeldRows();

  const scrollRef = useRef<HTMLDivElement>(null);
  // Still while the user looks at the rows; new ones are counted meanwhile.
  const holdKey = useMemo(() => ({ filters, listEpoch }), [filters, listEpoch]);
  const follow = useLiveFollow(shown.rows, scrollRef, holdKey);
  // Following, new rows render with their merge; held, between frames
  // (tableLayout.ts). A filter's render at once.
  const rows = useRenderedRows(follow.rows, filters, follow.following);
  useTableTick(scrollRef);
  const containerWidth = useWidth(scrollRef);
  const layout = useMemo(() => layoutColumns(columns, containerWidth), [columns, containerWidth]);
  const keys = useStableKeys(layout.keys);
  const [chooser, setChooser] = useState<{ x: number; y: number } | null>(null);
  const [loading, setLoading] = useState(false);
  // The session of the row under the pointer: only its texts have tooltips.
  const [tipsId, setTipsId] = useState<string | null>(null);
  const onBodyPointerOver = useCallback((event: PointerEvent) => {
    const row = (event.target as Element).closest("[data-session-id]");
    setTipsId(row?.getAttribute("data-session-id") ?? null);
  }, []);
  const onBodyPointerLeave = useCallback(() => setTipsId(null), []);

  const innerStyle = useMemo(() => {
    const style: Record<string, string | number> = { width: layout.tableWidth };
    // Where the status column lies: a pending row's veil leaves it out.
    let left = 0;
    layout.keys.forEach((key, index) => {
      style[`--st-col-${key}`] = `${layout.widths[index]}px`;
      if (key === "status") {
        style["--st-hole-start"] = `${left}px`;
        style["--st-hole-end"] = `${left + layout.widths[index]}px`;
      }
      left += layout.widths[index];
    });
    return style as CSSProperties;
  }, [layout]);

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => TABLE_ROW_HEIGHT,
    overscan: follow.following ? FOLLOWING_OVERSCAN : OVERSCAN,
    scrollMargin: TABLE_HEADER_HEIGHT,
    scrollPaddingStart: TABLE_HEADER_HEIGHT,
  });

  // Latest values for the window listeners, without re-installing them.
  const capture = shown.scope === "capture";
  const live = useRef<TableLive>({ rows, selectedId, loadedCount, totalSessions, loading, capture });
  live.current = { rows, selectedId, loadedCount, totalSessions, loading, capture };

  const onSelect = useCallback((id: string) => selectSession(id), [selectSession]);

  // One context menu for the whole table, on the row right-clicked.
  const { menuRow, onBodyContextMenu } = useRowMenu(rows, live);

  const onResize = useCallback(
    (key: ColumnKey, width: number, done: boolean) => updateColumns((list) => withWidth(list, key, width), done),
    [updateColumns],
  );
  const onChooser = useCallback((x: number, y: number) => setChooser({ x, y }), []);
  const closeChooser = useCallback(() => setChooser(null), []);

  // Paging at the end of the list; arrow keys and the status bar move to the selection.
  const onPagingScroll = usePaging(scrollRef, live, loadedCount, setLoading);
  const followScroll = follow.onScroll;
  const onScroll = useCallback(() => {
    followScroll();
    onPagingScroll();
  }, [followScroll, onPagingScroll]);
  useSelectionKeys(scrollRef, live, virtualizer);

  const items = virtualizer.getVirtualItems();
  const rowKeys = useRowKeys(items.map((item) => rows[item.index].id));
  const heldRows = items.map((item) => heldAt(rows[item.index].id));
  const veils: (Veil | null)[] = items.map((item, at) => {
    const row = rows[item.index];
    return pendingVeil(row, row.id === selectedId, heldRows[at] !== null);
  });
  // The rendered rows follow each other in one block, moved down as a whole.
  const firstTop = items.length > 0 ? items[0].start - TABLE_HEADER_HEIGHT : 0;
  const footer = capture
    ? footerText(shown.answered, Math.max(shown.total, shown.answered), shown.loading && shown.answered > 0)
    : footerText(loadedCount, Math.max(totalSessions, loadedCount), loading);
  const scope = scopeText(shown.scope, shown.total, loadedCount, shown.loading);

  return (
    <div className="request-table" data-testid="request-table">
      {scope !== null && (
        <div className="st-scope" data-testid="filter-scope" data-scope={shown.scope}>
          {scope}
        </div>
      )}
      <div
        ref={scrollRef}
        className="st-scroll"
        data-testid="session-table-scroll"
        role="grid"
        aria-label="请求列表"
        aria-rowcount={rows.length + 1}
        data-row-count={rows.length}
        onScroll={onScroll}
        onPointerEnter={follow.onPointerEnter}
        onPointerLeave={follow.onPointerLeave}
      >
        <div className="st-inner" style={innerStyle}>
          <HeaderRow columns={columns} keys={keys} widths={layout.widths} onResize={onResize} onChooser={onChooser} />
          {follow.fresh > 0 && (
            <div className="st-new-rows-bar">
              <button type="button" className="st-new-rows" data-testid="new-rows-marker" onClick={follow.showNew}>
                {newRowsText(follow.fresh)}
              </button>
            </div>
          )}
          {rows.length === 0 ? (
            <EmptyState />
          ) : (
            <SessionContextMenu session={menuRow} onOpenChange={follow.setMenuOpen}>
              <div
                className="st-body"
                role="rowgroup"
                style={{ height: virtualizer.getTotalSize() }}
                onContextMenu={onBodyContextMenu}
                onPointerOver={onBodyPointerOver}
                onPointerLeave={onBodyPointerLeave}
              >
                <div className="st-rows" style={{ transform: `translateY(${firstTop}px)` }}>
                  {items.map((item, at) => {
                    const row = rows[item.index];
                    const held = heldRows[at];
                    return (
                      <TableRow
                        key={rowKeys[at]}
                        row={row}
                        selected={row.id === selectedId}
                        keys={keys}
                        onSelect={onSelect}
                        held={held?.at}
                        heldProgress={held?.progress}
                        tips={row.id === tipsId}
                      />
                    );
                  })}
                  <PendingVeils veils={veils} />
                </div>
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
