// The session table's columns: the default list, the stored configuration
// (order, visibility, widths) and the width arithmetic. No React here.

export type ColumnKey =
  | "status"
  | "method"
  | "url"
  | "rules"
  | "process"
  | "targetAddr"
  | "type"
  | "size"
  | "duration"
  | "time"
  | "clientIp"
  | "colors"
  | "notes"
  | "domain"
  | "path"
  | "protocol";

export interface ColumnDef {
  key: ColumnKey;
  label: string;
  visible: boolean;
  // A required column cannot be hidden.
  required?: boolean;
  width?: number;
  minWidth?: number;
  maxWidth?: number;
  // Share of the left-over width for a column without a numeric width.
  flex?: number;
}

export const COLUMN_CONFIG_KEY = "vantrel-column-config";
export const TABLE_HEADER_HEIGHT = 34;
export const TABLE_ROW_HEIGHT = 32;
export const PAGE_SIZE = 200;

const FALLBACK_MIN_WIDTH = 50;
const FALLBACK_MAX_WIDTH = 800;
const FALLBACK_WIDTH = 120;

const DEFAULTS: readonly ColumnDef[] = [
  { key: "status", label: "状态", visible: true, required: true, width: 60, minWidth: 60, maxWidth: 80 },
  // Wide enough for the longest method in its small type (PROPFIND), with the cell's space.
  { key: "method", label: "方法", visible: true, required: true, width: 72, minWidth: 60, maxWidth: 120, flex: 0 },
  { key: "url", label: "网址", visible: true, required: false, width: 328, minWidth: 150, maxWidth: 400 },
  { key: "rules", label: "规则", visible: false, required: false, width: 60, minWidth: 60, maxWidth: 90, flex: 0 },
  { key: "process", label: "来源应用", visible: true, width: 128, minWidth: 100, maxWidth: 220 },
  { key: "targetAddr", label: "目标地址", visible: true, width: 120, minWidth: 100, maxWidth: 220 },
  { key: "type", label: "类型", visible: true, width: 60, minWidth: 60, maxWidth: 120 },
  { key: "size", label: "大小", visible: true, width: 73, minWidth: 60, maxWidth: 120 },
  { key: "duration", label: "耗时", visible: true, width: 64, minWidth: 60, maxWidth: 120 },
  { key: "time", label: "时间", visible: true, width: 100, minWidth: 100, maxWidth: 150 },
  { key: "clientIp", label: "设备IP", visible: true, width: 80, minWidth: 80, maxWidth: 220 },
  { key: "colors", label: "高亮", visible: false, required: false, width: 80, minWidth: 60, maxWidth: 80 },
  { key: "notes", label: "备注", visible: false, width: 150, minWidth: 100, maxWidth: 300 },
  { key: "domain", label: "域名", visible: false, required: false, minWidth: 150, maxWidth: 400, flex: 2 },
  { key: "path", label: "路径", visible: false, required: false, minWidth: 150, maxWidth: 600, flex: 3 },
  { key: "protocol", label: "协议", visible: false, width: 60, minWidth: 60, maxWidth: 100 },
];

// A fresh copy every time, so no caller can change the defaults.
export function defaultColumns(): ColumnDef[] {
  return DEFAULTS.map((column) => ({ ...column }));
}

const DEFAULT_BY_KEY = new Map<string, ColumnDef>(DEFAULTS.map((column) => [column.key, column]));

export function defaultColumn(key: ColumnKey): ColumnDef {
  return { ...(DEFAULT_BY_KEY.get(key) as ColumnDef) };
}

function finite(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function clamp(value: number, min: number, max: number): number {
  return Math.min(Math.max(value, min), max);
}

// One stored entry over its default: visibility and bounds as stored, a stored
// numeric width taken as it is (and it ends the column's flex), else the
// default width clamped into the bounds.
function rebuild(base: ColumnDef, stored: Record<string, unknown>): ColumnDef {
  const column: ColumnDef = { ...base };
  if (typeof stored.visible === "boolean") column.visible = stored.visible;
  if (column.required) column.visible = true;
  if (finite(stored.minWidth)) column.minWidth = stored.minWidth;
  if (finite(stored.maxWidth)) column.maxWidth = stored.maxWidth;
  const min = column.minWidth ?? FALLBACK_MIN_WIDTH;
  const max = column.maxWidth ?? FALLBACK_MAX_WIDTH;
  if (finite(stored.width)) {
    column.width = clamp(stored.width, min, Math.max(min, max));
    delete column.flex;
  } else {
    if (finite(base.width)) column.width = clamp(base.width, min, Math.max(min, max));
    if (finite(stored.flex)) column.flex = stored.flex;
  }
  return column;
}

// The column list from the stored text: stored entries of known keys in stored
// order (each once), then the default columns the text lacks, in default
// order. Nothing stored, or anything that is not a list, gives the defaults.
export function mergeStoredColumns(text: string | null): ColumnDef[] {
  if (text === null || text === "") return defaultColumns();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    console.error("加载列配置失败:", error);
    return defaultColumns();
  }
  if (!Array.isArray(parsed)) return defaultColumns();
  const out: ColumnDef[] = [];
  const seen = new Set<string>();
  for (const entry of parsed) {
    if (entry === null || typeof entry !== "object") continue;
    const stored = entry as Record<string, unknown>;
    const key = stored.key;
    if (typeof key !== "string" || seen.has(key)) continue;
    const base = DEFAULT_BY_KEY.get(key);
    if (!base) continue;
    seen.add(key);
    out.push(rebuild(base, stored));
  }
  for (const base of DEFAULTS) if (!seen.has(base.key)) out.push({ ...base });
  return out;
}

// The storage the configuration lives in; a page without local storage (or
// one that refuses access) keeps the defaults.
function storage(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

export function loadColumnConfig(): ColumnDef[] {
  let text: string | null = null;
  try {
    text = storage()?.getItem(COLUMN_CONFIG_KEY) ?? null;
  } catch (error) {
    console.error("加载列配置失败:", error);
  }
  return mergeStoredColumns(text);
}

export function persistColumns(columns: ColumnDef[]): void {
  try {
    storage()?.setItem(COLUMN_CONFIG_KEY, JSON.stringify(columns));
  } catch (error) {
    console.error("保存列配置失败:", error);
  }
}

export interface ColumnLayout {
  // Visible columns in display order with their pixel widths.
  keys: ColumnKey[];
  widths: number[];
  // The table's width: the larger of the columns' sum and the container, less 1 px.
  tableWidth: number;
}

// Visible columns' widths for a container: a numeric width, else the minimum,
// else 120 px; left-over room goes to the columns without a numeric width in
// proportion to their flex.
export function layoutColumns(columns: readonly ColumnDef[], containerWidth: number): ColumnLayout {
  const keys: ColumnKey[] = [];
  const widths: number[] = [];
  const flexes: number[] = [];
  let sum = 0;
  for (const column of columns) {
    if (!column.visible) continue;
    const numeric = finite(column.width);
    const width = numeric ? (column.width as number) : (column.minWidth ?? FALLBACK_WIDTH);
    keys.push(column.key);
    widths.push(width);
    const flex = numeric ? 0 : (column.flex ?? DEFAULT_BY_KEY.get(column.key)?.flex ?? 0);
    flexes.push(flex > 0 ? flex : 0);
    sum += width;
  }
  const totalFlex = flexes.reduce((a, b) => a + b, 0);
  const room = containerWidth - sum;
  if (totalFlex > 0 && room > 0) {
    for (let i = 0; i < widths.length; i += 1) {
      if (flexes[i] > 0) widths[i] += (room * flexes[i]) / totalFlex;
    }
    sum = containerWidth;
  }
  return { keys, widths, tableWidth: Math.max(sum, containerWidth) - 1 };
}

// A width during a resize: the pointer's, never below the column's minimum
// (else 50 px), with no upper bound.
export function resizedWidth(column: ColumnDef, width: number): number {
  return Math.max(Math.round(width), column.minWidth ?? FALLBACK_MIN_WIDTH);
}

export function withWidth(columns: readonly ColumnDef[], key: ColumnKey, width: number): ColumnDef[] {
  return columns.map((column) =>
    column.key === key ? { ...column, width: resizedWidth(column, width), flex: 0 } : column,
  );
}

// Visibility toggles leave required columns shown.
export function withVisibility(columns: readonly ColumnDef[], key: ColumnKey, visible: boolean): ColumnDef[] {
  return columns.map((column) => (column.key === key && !column.required ? { ...column, visible } : column));
}

// The list with the entry at `from` moved to `to` (both clamped to the list).
export function moveColumn(columns: readonly ColumnDef[], from: number, to: number): ColumnDef[] {
  const out = [...columns];
  if (from < 0 || from >= out.length) return out;
  const target = clamp(to, 0, out.length - 1);
  const [moved] = out.splice(from, 1);
  out.splice(target, 0, moved);
  return out;
}
