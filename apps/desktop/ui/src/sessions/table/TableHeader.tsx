// The table's header row: a label, the column's filter and a resize handle
// per visible column; a right click opens the column chooser.
import { memo, useMemo } from "react";
import type { PointerEvent as ReactPointerEvent } from "react";

import { ColumnHeaderFilter } from "../filters";
import { TABLE_HEADER_HEIGHT } from "../../models/sessionColumns";
import type { ColumnDef, ColumnKey } from "../../models/sessionColumns";
import { cellStyle } from "./TableCell";

interface HeaderProps {
  columns: ColumnDef[];
  keys: readonly ColumnKey[];
  widths: number[];
  onResize: (key: ColumnKey, width: number, done: boolean) => void;
  onChooser: (x: number, y: number) => void;
}

export const HeaderRow = memo(function HeaderRow({ columns, keys, widths, onResize, onChooser }: HeaderProps) {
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
