import { memo } from "react";
import type { CSSProperties } from "react";

import type { SessionRow } from "../../models/session";
import type { ColumnKey } from "../../models/sessionColumns";
import { highlightColor, isAwaiting, isStreaming, rowTone } from "./formats";
import type { RowTone } from "./formats";
import { TableCell } from "./TableCell";
import type { HeldAt } from "./TableCell";
import type { Veil } from "./PendingVeils";

const TONE_BACKGROUND: Record<Exclude<RowTone, null>, string> = {
  selected: "var(--accent-6)",
  streaming: "var(--accent-2)",
  globalDns: "var(--plum-3)",
  rules: "var(--orange-2)",
};

// The pulse of a row that waits for its answer (PendingVeils.tsx): null when
// it does not pulse (answered, failed, streaming, a tunnel, or held at a
// breakpoint, which shows its own mark), else the background it is drawn on.
export function pendingVeil(row: SessionRow, selected: boolean, held: boolean): Veil | null {
  if (held || !isAwaiting(row)) return null;
  return { tone: rowTone(row, selected), color: highlightColor(row) };
}

export interface TableRowProps {
  row: SessionRow;
  selected: boolean;
  // The visible columns; the same array as long as the visible set and order
  // stay, so a resize re-renders no row.
  keys: readonly ColumnKey[];
  onSelect: (id: string) => void;
  // The row's pending breakpoint: what the status cell shows, and the share
  // of its time-out still remaining for the bar along the row's bottom.
  held?: HeldAt | null;
  heldProgress?: number;
  // Under the pointer: its texts carry their tooltips (TableCell).
  tips?: boolean;
}

// One session row. Memoised: it renders again only when its own row object,
// its selection, the visible columns or the pointer's coming and going change.
export const TableRow = memo(function TableRow({
  row,
  selected,
  keys,
  onSelect,
  held = null,
  heldProgress = 0,
  tips = false,
}: TableRowProps) {
  const tone = rowTone(row, selected);
  const highlight = highlightColor(row);
  const style: CSSProperties = {};
  const background = highlight ?? (tone ? TONE_BACKGROUND[tone] : undefined);
  if (background) style.background = background;
  let className = "st-row";
  if (row.unread) className += " st-unread";
  else className += " st-read";
  if (isStreaming(row)) className += " st-streaming";
  if (selected) className += " st-selected";
  if (held) className += " st-breakpoint";
  else if (isAwaiting(row)) className += " st-pending";
  return (
    <div
      className={className}
      style={style}
      role="row"
      aria-selected={selected}
      data-session-id={row.id}
      onClick={() => {
        if (!selected) onSelect(row.id);
      }}
    >
      {keys.map((key) => (
        <TableCell key={key} columnKey={key} row={row} held={held} tips={tips} />
      ))}
      {held && <div className="st-bp-bar" style={{ width: `${heldProgress * 100}%` }} />}
    </div>
  );
});
