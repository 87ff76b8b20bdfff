// Whether a cell's text fits its column even at the column's narrowest, so
// that it needs no clip. Every clipping box is a paint chunk of its own, and
// with a clip on each text of each row, laying the chunks out for the
// compositor took most of the time of a frame that brought in new rows.
// Without a way to measure (no canvas: tests) every text is clipped.
import { defaultColumn } from "../../models/sessionColumns";
import type { ColumnKey } from "../../models/sessionColumns";

// Wider than any text of the table: bold, at the largest font scaling.
const FONT = "700 14px";
const SLACK = 1.1;
// Each cell's padding (table.css .st-cell).
const PADDING = 16;
const CACHE_LIMIT = 4096;

type Measure = (text: string) => number;
let measure: Measure | null | undefined;
const widths = new Map<string, number>();

function makeMeasure(): Measure | null {
  if (typeof OffscreenCanvas === "undefined") return null;
  const context = new OffscreenCanvas(1, 1).getContext("2d");
  if (!context) return null;
  const root = document.querySelector(".radix-themes") ?? document.body;
  const family = getComputedStyle(root).fontFamily || "sans-serif";
  context.font = `${FONT} ${family}`;
  return (text) => context.measureText(text).width;
}

function textWidth(text: string): number | null {
  if (measure === undefined) measure = makeMeasure();
  if (measure === null) return null;
  let width = widths.get(text);
  if (width === undefined) {
    if (widths.size >= CACHE_LIMIT) widths.clear();
    width = measure(text) * SLACK;
    widths.set(text, width);
  }
  return width;
}

const ROOM = new Map<ColumnKey, number>();
function room(key: ColumnKey): number {
  let px = ROOM.get(key);
  if (px === undefined) {
    px = (defaultColumn(key).minWidth ?? 0) - PADDING;
    ROOM.set(key, px);
  }
  return px;
}

export function fitsColumn(key: ColumnKey, text: string): boolean {
  const px = room(key);
  if (px <= 0) return false;
  // Quick answers before measuring: nothing is narrower than a third of the
  // font's size a character, nothing wider than one and a half of it.
  if (text.length * 21 <= px) return true;
  if (text.length * 4 > px) return false;
  const width = textWidth(text);
  return width !== null && width <= px;
}
