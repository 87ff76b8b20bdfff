// The hex grid's layout and text: address width, bytes per row, the visible
// rows and the text of one row.

export interface HexGaps {
  address: number;
  byte: number;
  section: number;
}

// The viewer's settings as the body viewer creates it.
export const HEX_VIEWER_SETTINGS = {
  fontSize: 24,
  scrollbarWidth: 16,
  minBytesPerRow: 4,
  gaps: { address: 0.4, byte: 0.4, section: 0.8 } satisfies HexGaps,
};

export const MAX_BYTES_PER_ROW = 1024;

export function clampFontSize(size: number): number {
  return Math.min(48, Math.max(8, Number.isFinite(size) ? size : 24));
}

// 4 digits while the last offset fits 16 bits, 8 for 32 bits, else 16.
export function addressDigits(length: number): number {
  const last = Math.max(0, length - 1);
  if (last <= 0xffff) return 4;
  if (last <= 0xffffffff) return 8;
  return 16;
}

export interface RowFit {
  canvasWidth: number;
  scrollbarWidth: number;
  cellWidth: number;
  addressDigits: number;
  gaps: HexGaps;
  minBytesPerRow: number;
}

export function bytesPerRow(fit: RowFit): number {
  const content = Math.max(1, Math.floor((fit.canvasWidth - fit.scrollbarWidth) / Math.max(fit.cellWidth, 0.0001)));
  const base = fit.addressDigits + 1 + fit.gaps.address + fit.gaps.section;
  const perByte = 2 + fit.gaps.byte + 1;
  const fitted = Math.floor((content - base) / perByte);
  return Math.min(MAX_BYTES_PER_ROW, Math.max(fit.minBytesPerRow, 1, fitted));
}

export function rowCount(length: number, perRow: number): number {
  return Math.ceil(length / Math.max(1, perRow));
}

// The rows to draw: those in view plus two.
export function visibleRows(
  scrollTop: number,
  viewHeight: number,
  rowHeight: number,
  rows: number,
): { first: number; last: number } {
  if (rows <= 0 || rowHeight <= 0) return { first: 0, last: -1 };
  const first = Math.max(0, Math.floor(scrollTop / rowHeight));
  const last = Math.min(rows - 1, first + Math.ceil(viewHeight / rowHeight) + 2);
  return { first, last };
}

const HEX = "0123456789ABCDEF";

export function hexByte(value: number): string {
  return HEX[(value >> 4) & 15] + HEX[value & 15];
}

export function printable(value: number): string {
  return value >= 32 && value <= 126 ? String.fromCharCode(value) : ".";
}

export interface HexRow {
  address: string;
  hex: string[];
  text: string;
}

// One row: its first offset padded to the address width with ":", the bytes
// as upper-case pairs and as characters (32-126 themselves, others ".").
export function formatHexRow(bytes: Uint8Array, row: number, perRow: number, digits: number): HexRow {
  const start = row * perRow;
  const end = Math.min(bytes.length, start + perRow);
  const hex: string[] = [];
  let text = "";
  for (let i = start; i < end; i += 1) {
    hex.push(hexByte(bytes[i]));
    text += printable(bytes[i]);
  }
  return { address: `${start.toString(16).toUpperCase().padStart(digits, "0")}:`, hex, text };
}

// The copied selection: upper-case pairs separated by blanks.
export function selectionHexText(bytes: Uint8Array, from: number, to: number): string {
  const start = Math.max(0, Math.min(from, to));
  const end = Math.min(bytes.length - 1, Math.max(from, to));
  const out: string[] = [];
  for (let i = start; i <= end; i += 1) out.push(hexByte(bytes[i]));
  return out.join(" ");
}

export function formatByteCount(length: number): string {
  return `${length.toLocaleString("en-US")} bytes`;
}
