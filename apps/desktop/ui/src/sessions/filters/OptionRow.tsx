import { Checkbox } from "@radix-ui/themes";
import { memo } from "react";
import type { ReactNode } from "react";

// One choice of a filter list: a checkbox, an optional picture, the label and
// the count. The whole row toggles the value.
export const OptionRow = memo(function OptionRow({
  value,
  label,
  count,
  checked,
  onToggle,
  icon,
  className = "filter-option",
  children,
}: {
  value: string;
  label: string;
  count: number;
  checked: boolean;
  onToggle: (value: string) => void;
  icon?: ReactNode;
  className?: string;
  children?: ReactNode;
}) {
  return (
    <label className={className} title={label} data-value={value}>
      {children}
      <Checkbox size="1" checked={checked} onCheckedChange={() => onToggle(value)} />
      {icon}
      <span className="filter-option-label facet-row-label">{label}</span>
      <span className="filter-option-count facet-row-count">{count}</span>
    </label>
  );
});
