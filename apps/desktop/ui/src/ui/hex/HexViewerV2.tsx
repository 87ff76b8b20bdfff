// The hex viewer: a canvas that draws only the rows in view (plus two), with
// its own scroll bar, byte selection by dragging and Ctrl/Cmd+C to copy.
import "./hex.css";
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";

import { usePreferences } from "../../models/preferences/PreferencesProvider";
import {
  addressDigits,
  bytesPerRow,
  clampFontSize,
  formatByteCount,
  formatHexRow,
  HEX_VIEWER_SETTINGS,
  type HexGaps,
  rowCount,
  selectionHexText,
  visibleRows,
} from "./hexLayout";

// The canvas is drawn at twice its CSS size, so the settings' sizes are in
// those pixels (font 24 shows as 12 CSS px).
const SCALE = 2;
const FONT_FAMILY = "'JetBrains Mono', 'Fira Code', 'Cascadia Code', Menlo, monospace";

interface Geometry {
  width: number;
  height: number;
  cell: number;
  rowHeight: number;
  digits: number;
  perRow: number;
  rows: number;
  contentHeight: number;
  hexStart: number;
  byteStep: number;
  textStart: number;
  scrollbar: number;
}

function geometry(
  width: number,
  height: number,
  length: number,
  cell: number,
  fontSize: number,
  gaps: HexGaps,
): Geometry {
  const digits = addressDigits(length);
  const scrollbar = HEX_VIEWER_SETTINGS.scrollbarWidth;
  const perRow = bytesPerRow({
    canvasWidth: width,
    scrollbarWidth: scrollbar,
    cellWidth: cell,
    addressDigits: digits,
    gaps,
    minBytesPerRow: HEX_VIEWER_SETTINGS.minBytesPerRow,
  });
  const rowHeight = Math.ceil(fontSize * 1.4);
  const rows = rowCount(length, perRow);
  const hexStart = (digits + 1 + gaps.address) * cell;
  const byteStep = (2 + gaps.byte) * cell;
  const textStart = hexStart + perRow * byteStep - gaps.byte * cell + gaps.section * cell;
  return {
    width,
    height,
    cell,
    rowHeight,
    digits,
    perRow,
    rows,
    contentHeight: rows * rowHeight,
    hexStart,
    byteStep,
    textStart,
    scrollbar,
  };
}

function clampScroll(top: number, g: Geometry): number {
  return Math.max(0, Math.min(top, Math.max(0, g.contentHeight - g.height)));
}

// The byte under a point of the grid, or null outside the byte columns.
function byteAt(x: number, y: number, scrollTop: number, g: Geometry, length: number): number | null {
  const row = Math.floor((y + scrollTop) / g.rowHeight);
  if (row < 0 || row >= g.rows) return null;
  let column: number;
  if (
    x >= g.hexStart &&
    x < g.textStart - (HEX_VIEWER_SETTINGS.gaps.section - HEX_VIEWER_SETTINGS.gaps.byte) * g.cell
  ) {
    column = Math.floor((x - g.hexStart) / g.byteStep);
  } else if (x >= g.textStart) {
    column = Math.floor((x - g.textStart) / g.cell);
  } else {
    return null;
  }
  if (column < 0 || column >= g.perRow) return null;
  const index = row * g.perRow + column;
  return index < length ? index : Math.max(0, length - 1);
}

// The dragged bytes: where the drag started and where it is now.
type ByteSelection = { anchor: number; focus: number };

// What a frame is drawn from.
interface Frame {
  g: Geometry;
  data: Uint8Array;
  top: number;
  selection: ByteSelection | null;
  dark: boolean;
  fontSize: number;
}

// One frame: the rows in view with the selected bytes marked, and the scroll
// bar when the rows do not all fit.
function drawRows(
  canvas: HTMLCanvasElement,
  context: CanvasRenderingContext2D,
  { g, data, top, selection, dark, fontSize }: Frame,
): void {
  if (canvas.width !== g.width) canvas.width = g.width;
  if (canvas.height !== g.height) canvas.height = g.height;
  const style = getComputedStyle(canvas);
  const selectionColour = style.getPropertyValue("--accent-7").trim() || "#3b82f6";
  context.fillStyle = dark ? "#000000" : "#ffffff";
  context.fillRect(0, 0, g.width, g.height);
  context.font = `${fontSize}px ${FONT_FAMILY}`;
  context.textBaseline = "middle";
  const { first, last } = visibleRows(top, g.height, g.rowHeight, g.rows);
  const from = selection ? Math.min(selection.anchor, selection.focus) : -1;
  const to = selection ? Math.max(selection.anchor, selection.focus) : -2;
  const ink = dark ? "#ffffff" : "#000000";
  for (let row = first; row <= last; row += 1) {
    const y = row * g.rowHeight - top;
    const mid = y + g.rowHeight / 2;
    const text = formatHexRow(data, row, g.perRow, g.digits);
    context.fillStyle = ink;
    context.globalAlpha = 0.6;
    context.fillText(text.address, 0, mid);
    context.globalAlpha = 1;
    for (let i = 0; i < text.hex.length; i += 1) {
      const index = row * g.perRow + i;
      const hx = g.hexStart + i * g.byteStep;
      const tx = g.textStart + i * g.cell;
      if (index >= from && index <= to) {
        context.fillStyle = selectionColour;
        context.fillRect(hx, y, g.cell * 2, g.rowHeight);
        context.fillRect(tx, y, g.cell, g.rowHeight);
      }
      context.fillStyle = ink;
      context.fillText(text.hex[i], hx, mid);
      context.fillText(text.text[i], tx, mid);
    }
  }
  if (g.contentHeight > g.height) {
    const trackX = g.width - g.scrollbar;
    context.fillStyle = dark ? "#1f1f1f" : "#eeeeee";
    context.fillRect(trackX, 0, g.scrollbar, g.height);
    const thumb = Math.max(24, (g.height / g.contentHeight) * g.height);
    const thumbY = (top / (g.contentHeight - g.height)) * (g.height - thumb);
    context.fillStyle = dark ? "#6b6b6b" : "#a0a0a0";
    context.fillRect(trackX + 2, thumbY, g.scrollbar - 4, thumb);
  }
}

export function HexViewerV2({ data }: { data: Uint8Array }) {
  const { resolvedTheme } = usePreferences();
  const dark = resolvedTheme === "dark";
  const wrapRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });
  const [scrollTop, setScrollTop] = useState(0);
  const [selection, setSelection] = useState<ByteSelection | null>(null);
  const drag = useRef<{ kind: "select" } | { kind: "thumb"; offset: number } | null>(null);
  const fontSize = clampFontSize(HEX_VIEWER_SETTINGS.fontSize);
  const gaps = HEX_VIEWER_SETTINGS.gaps;

  const measure = useCallback(() => {
    const canvas = canvasRef.current;
    const context = canvas?.getContext("2d");
    if (!context) return 0;
    context.font = `${fontSize}px ${FONT_FAMILY}`;
    return context.measureText("0").width || fontSize * 0.6;
  }, [fontSize]);

  useEffect(() => {
    const wrap = wrapRef.current;
    if (!wrap) return;
    const update = () =>
      setSize({ width: Math.floor(wrap.clientWidth * SCALE), height: Math.floor(wrap.clientHeight * SCALE) });
    update();
    const observer = new ResizeObserver(update);
    observer.observe(wrap);
    return () => observer.disconnect();
  }, []);

  const g = geometry(size.width, size.height, data.length, measure() || fontSize * 0.6, fontSize, gaps);
  const top = clampScroll(scrollTop, g);
  const geometryRef = useRef(g);
  geometryRef.current = g;

  useEffect(() => {
    const canvas = canvasRef.current;
    const context = canvas?.getContext("2d");
    if (!canvas || !context || g.width <= 0 || g.height <= 0) return;
    const frame = requestAnimationFrame(() => drawRows(canvas, context, { g, data, top, selection, dark, fontSize }));
    return () => cancelAnimationFrame(frame);
  });

  const point = (event: { clientX: number; clientY: number }) => {
    const rect = canvasRef.current?.getBoundingClientRect();
    return rect ? { x: (event.clientX - rect.left) * SCALE, y: (event.clientY - rect.top) * SCALE } : { x: 0, y: 0 };
  };

  const thumbFacts = () => {
    const geo = geometryRef.current;
    const thumb = Math.max(24, (geo.height / geo.contentHeight) * geo.height);
    const range = geo.contentHeight - geo.height;
    return { thumb, range, thumbY: range > 0 ? (clampScroll(scrollTop, geo) / range) * (geo.height - thumb) : 0 };
  };

  const onPointerDown = (event: React.PointerEvent<HTMLCanvasElement>) => {
    if (event.button !== 0) return;
    const geo = geometryRef.current;
    const { x, y } = point(event);
    event.currentTarget.setPointerCapture?.(event.pointerId);
    event.currentTarget.focus();
    if (geo.contentHeight > geo.height && x >= geo.width - geo.scrollbar) {
      const { thumb, range, thumbY } = thumbFacts();
      if (y >= thumbY && y <= thumbY + thumb) {
        drag.current = { kind: "thumb", offset: y - thumbY };
      } else {
        // A click on the track moves the thumb's middle there.
        setScrollTop(clampScroll(((y - thumb / 2) / (geo.height - thumb)) * range, geo));
        drag.current = { kind: "thumb", offset: thumb / 2 };
      }
      return;
    }
    const index = byteAt(x, y, clampScroll(scrollTop, geo), geo, data.length);
    if (index === null) {
      setSelection(null);
      return;
    }
    setSelection({ anchor: index, focus: index });
    drag.current = { kind: "select" };
  };

  const onPointerMove = (event: React.PointerEvent<HTMLCanvasElement>) => {
    const current = drag.current;
    if (!current) return;
    const geo = geometryRef.current;
    const { x, y } = point(event);
    if (current.kind === "thumb") {
      const { thumb, range } = thumbFacts();
      setScrollTop(clampScroll(((y - current.offset) / Math.max(1, geo.height - thumb)) * range, geo));
      return;
    }
    let scrolled = clampScroll(scrollTop, geo);
    if (y < 0) scrolled = clampScroll(scrolled - 2 * geo.rowHeight, geo);
    else if (y > geo.height) scrolled = clampScroll(scrolled + 2 * geo.rowHeight, geo);
    if (scrolled !== scrollTop) setScrollTop(scrolled);
    const clampedY = Math.max(0, Math.min(geo.height - 1, y));
    const clampedX = Math.max(geo.hexStart, x);
    const index = byteAt(clampedX, clampedY, scrolled, geo, data.length);
    if (index !== null) setSelection((s) => (s ? { anchor: s.anchor, focus: index } : s));
  };

  const onPointerUp = () => {
    drag.current = null;
  };

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      const geo = geometryRef.current;
      const delta = (event.deltaY || event.deltaX) * SCALE * (event.shiftKey ? 3 : 1);
      setScrollTop((current) => clampScroll(clampScroll(current, geo) + delta, geo));
    };
    canvas.addEventListener("wheel", onWheel, { passive: false });
    return () => canvas.removeEventListener("wheel", onWheel);
  }, []);

  const firstShown = visibleRows(top, g.height, g.rowHeight, g.rows).first;
  const firstRow = g.rows > 0 ? formatHexRow(data, firstShown, g.perRow, g.digits) : null;
  const firstRowText = firstRow ? `${firstRow.address} ${firstRow.hex.join(" ")} ${firstRow.text}` : "";

  const onKeyDown = (event: React.KeyboardEvent<HTMLCanvasElement>) => {
    if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== "c" || !selection) return;
    event.preventDefault();
    const text = selectionHexText(data, selection.anchor, selection.focus);
    if (!navigator.clipboard?.writeText) {
      toast.error("当前环境不支持复制");
      return;
    }
    navigator.clipboard.writeText(text).then(
      () => toast.success("已复制"),
      () => toast.error("复制失败，请稍后重试"),
    );
  };

  return (
    <div className="hex-viewer" data-testid="hex-viewer">
      <div className="hex-status">
        <span data-testid="hex-byte-count">{formatByteCount(data.length)}</span>
        <span className="hex-hint">拖拽以选择字节</span>
      </div>
      <div className="hex-canvas-wrap" ref={wrapRef}>
        <canvas
          ref={canvasRef}
          className="hex-canvas"
          tabIndex={0}
          data-rows={g.rows}
          data-bytes-per-row={g.perRow}
          data-first-row={firstRowText}
          aria-label={formatByteCount(data.length)}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerUp}
          onPointerCancel={onPointerUp}
          onKeyDown={onKeyDown}
        />
      </div>
    </div>
  );
}
