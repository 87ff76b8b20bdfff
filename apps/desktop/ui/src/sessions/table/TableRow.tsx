import { memo } from "react";
import type { CSSProperties } from "react";

import type { SessionRow } from "../types";
import type { ColumnKey } from "./columns";
import { highlightColor, isAwaiting, isStreaming, rowTone } from "./formats";
import type { RowTone } from "./formats";
import { TableCell, cellSignature } from "./TableCell";

const TONE_BACKGROUND: Record<Exclude<RowTone, null>, string> = {
  selected: "var(--accent-6)",
  streaming: "var(--accent-2)",
  globalDns: "var(--plum-3)",
  rules: "var(--orange-2)",
};

export interface TableRowProps {
  row: SessionRow;
  selected: boolean;
  // The visible columns; the same array as long as the visible set and order
  // stay, so a resize re-renders no row.
  keys: readonly ColumnKey[];
  onSelect: (id: string) => void;
}

// One session row. Memoised: it renders again only when its own row object,
// its selection or the visible columns change.
export const TableRow = memo(function TableRow({ row, selected, keys, onSelect }: TableRowProps) {
  const tone = rowTone(row, selected);
  const highlight = highlightColor(row);
  const style: CSSProperties = {};
  const background = highlight ?? (tone ? TONE_BACKGROUND[tone] : undefined);
  if (background) style.background = background;
  let className = "rt-row";
  if (row.unread) className += " rt-unread";
  else className += " rt-read";
  if (isStreaming(row)) className += " rt-streaming";
  if (selected) className += " rt-selected";
  // Awaiting its response, the row pulses (all but its status cell) as one
  // layer, not one animation per cell.
  if (isAwaiting(row)) className += " rt-awaiting";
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
        <TableCell key={key} columnKey={key} row={row} signature={cellSignature(key, row)} />
      ))}
    </div>
  );
});
