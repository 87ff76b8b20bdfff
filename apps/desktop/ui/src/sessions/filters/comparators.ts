// The duration and size comparators of the header filters: their presets and
// the byte threshold of a size typed in KB or MB.
import type { ComparatorOp, DurationFilter, SizeFilter } from "../types";

export const DURATION_PRESETS_MS = [2000, 1500, 3000] as const;

export type SizeUnit = "KB" | "MB";

export const UNIT_BYTES: Readonly<Record<SizeUnit, number>> = { KB: 1024, MB: 1048576 };

export interface SizePreset {
  label: string;
  value: number;
  unit: SizeUnit;
}

export const SIZE_PRESETS: readonly SizePreset[] = [
  { label: "> 100KB", value: 100, unit: "KB" },
  { label: "> 500KB", value: 500, unit: "KB" },
  { label: "> 2MB", value: 2, unit: "MB" },
  { label: "> 5MB", value: 5, unit: "MB" },
];

// The preset badge's text: ">", a blank, the number and "ms".
export function durationPresetLabel(ms: number): string {
  return `> ${ms}ms`;
}

// A number field's text as a value not below 0; 0 for text that is no number.
export function nonNegative(input: string | number): number {
  const value = typeof input === "number" ? input : Number(input.trim() === "" ? NaN : input);
  return Number.isFinite(value) ? Math.max(0, value) : 0;
}

export function sizeThresholdBytes(value: number, unit: SizeUnit): number {
  const bytes = Math.round(nonNegative(value) * UNIT_BYTES[unit]);
  return Math.max(0, bytes);
}

export function isDurationPresetActive(filter: DurationFilter, ms: number): boolean {
  return filter.enabled && filter.op === "gt" && filter.thresholdMs === ms;
}

export function isSizePresetActive(filter: SizeFilter, preset: SizePreset): boolean {
  return (
    filter.enabled &&
    filter.op === "gt" &&
    filter.thresholdBytes === sizeThresholdBytes(preset.value, preset.unit) &&
    filter.inputUnit === preset.unit
  );
}

// The size filter a change of operator, number or unit leads to: enabled,
// with the threshold recomputed from the number and the unit.
export function sizeFilterFrom(op: ComparatorOp, value: number, unit: SizeUnit): SizeFilter {
  const inputValue = nonNegative(value);
  return { enabled: true, op, thresholdBytes: sizeThresholdBytes(inputValue, unit), inputValue, inputUnit: unit };
}
