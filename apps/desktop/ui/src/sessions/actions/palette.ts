// The highlight colours a session can be given; the stored value is the
// colour text itself.
export interface HighlightColor {
  name: string;
  value: string;
  mark: string;
}

export const highlightColors: readonly HighlightColor[] = [
  { name: "黄色", value: "rgba(234, 179, 8, 0.16)", mark: "🟡" },
  { name: "橙色", value: "rgba(249, 115, 22, 0.16)", mark: "🟠" },
  { name: "红色", value: "rgba(220, 38, 38, 0.14)", mark: "🔴" },
  { name: "粉色", value: "rgba(236, 72, 153, 0.16)", mark: "🩷" },
  { name: "紫色", value: "rgba(124, 58, 237, 0.16)", mark: "🟣" },
  { name: "蓝色", value: "rgba(37, 99, 235, 0.16)", mark: "🔵" },
  { name: "青色", value: "rgba(6, 182, 212, 0.16)", mark: "🩵" },
  { name: "绿色", value: "rgba(22, 163, 74, 0.16)", mark: "🟢" },
  { name: "灰色", value: "rgba(107, 114, 128, 0.16)", mark: "⚪️" },
  { name: "棕色", value: "rgba(180, 83, 9, 0.16)", mark: "🟤" },
];

export const CLEAR_HIGHLIGHT = "清除高亮";

// The palette name of a stored colour, or the value itself for one the
// palette does not have.
export function colorName(value: string): string {
  const trimmed = value.trim();
  return highlightColors.find((color) => color.value === trimmed)?.name ?? trimmed;
}

// A highlight menu item's text: "✓ " for the current state, two blanks
// otherwise; a colour continues with its mark and name.
export function highlightItemText(current: string | null | undefined, color: HighlightColor | null): string {
  const now = (current ?? "").trim();
  const chosen = color === null ? now === "" : now === color.value;
  const lead = chosen ? "✓ " : "  ";
  return color === null ? `${lead}${CLEAR_HIGHLIGHT}` : `${lead}${color.mark || "●"} ${color.name}`;
}
