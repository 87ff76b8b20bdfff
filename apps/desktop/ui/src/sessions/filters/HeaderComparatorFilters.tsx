// The duration and size columns' header filters: greater or less than a
// threshold typed in or picked from the presets.
import { Badge, Button, Select, Text, TextField } from "@radix-ui/themes";
import { useEffect, useState } from "react";

import { useSessionStore } from "../sessionStore";
import {
  DURATION_PRESETS_MS,
  durationPresetLabel,
  isDurationPresetActive,
  isSizePresetActive,
  nonNegative,
  SIZE_PRESETS,
  sizeFilterFrom,
} from "./comparators";
import type { SizeUnit } from "./comparators";
import { FilterPopover } from "./FilterPopover";

// A number field that keeps what is typed and reports the value not below 0.
function NumberField({ value, onValue, label }: { value: number; onValue: (value: number) => void; label: string }) {
  const [textValue, setTextValue] = useState(String(value));
  useEffect(() => {
    setTextValue((current) => (nonNegative(current) === value ? current : String(value)));
  }, [value]);
  return (
    <TextField.Root
      size="1"
      type="number"
      min={0}
      aria-label={label}
      value={textValue}
      style={{ width: 96 }}
      onChange={(event) => {
        setTextValue(event.target.value);
        onValue(nonNegative(event.target.value));
      }}
    />
  );
}

function OpSelect({ value, onChange }: { value: "gt" | "lt"; onChange: (op: "gt" | "lt") => void }) {
  return (
    <Select.Root size="1" value={value} onValueChange={(op) => onChange(op === "lt" ? "lt" : "gt")}>
      <Select.Trigger aria-label="比较" />
      <Select.Content>
        <Select.Item value="gt">大于</Select.Item>
        <Select.Item value="lt">小于</Select.Item>
      </Select.Content>
    </Select.Root>
  );
}

export function HeaderDurationComparatorFilter() {
  const filter = useSessionStore((s) => s.durationFilter);
  const setFilter = useSessionStore((s) => s.setDurationFilter);
  const clear = useSessionStore((s) => s.clearDurationFilter);
  return (
    <FilterPopover label="耗时" active={filter.enabled}>
      <div className="header-filter-title">
        <Text size="2" weight="bold">
          耗时筛选
        </Text>
        <Button size="1" variant="ghost" disabled={!filter.enabled} onClick={clear}>
          清除
        </Button>
      </div>
      <div className="comparator-row">
        <OpSelect
          value={filter.op}
          onChange={(op) => setFilter({ enabled: true, op, thresholdMs: filter.thresholdMs })}
        />
        <NumberField
          label="耗时阈值"
          value={filter.thresholdMs}
          onValue={(thresholdMs) => setFilter({ enabled: true, op: filter.op, thresholdMs })}
        />
        <Text size="1">ms</Text>
      </div>
      <div className="comparator-presets">
        {DURATION_PRESETS_MS.map((ms) => {
          const active = isDurationPresetActive(filter, ms);
          return (
            <button
              key={ms}
              type="button"
              aria-pressed={active}
              onClick={() => setFilter({ enabled: true, op: "gt", thresholdMs: ms })}
            >
              <Badge variant={active ? "solid" : "soft"} color={active ? undefined : "gray"}>
                {durationPresetLabel(ms)}
              </Badge>
            </button>
          );
        })}
      </div>
    </FilterPopover>
  );
}

export function HeaderSizeComparatorFilter() {
  const filter = useSessionStore((s) => s.sizeFilter);
  const setFilter = useSessionStore((s) => s.setSizeFilter);
  const clear = useSessionStore((s) => s.clearSizeFilter);
  const apply = (op: "gt" | "lt", value: number, unit: SizeUnit) => setFilter(sizeFilterFrom(op, value, unit));
  return (
    <FilterPopover label="大小" active={filter.enabled}>
      <div className="header-filter-title">
        <Text size="2" weight="bold">
          大小筛选
        </Text>
        <Button size="1" variant="ghost" disabled={!filter.enabled} onClick={clear}>
          清除
        </Button>
      </div>
      <div className="comparator-row">
        <OpSelect value={filter.op} onChange={(op) => apply(op, filter.inputValue, filter.inputUnit)} />
        <NumberField
          label="大小阈值"
          value={filter.inputValue}
          onValue={(value) => apply(filter.op, value, filter.inputUnit)}
        />
        <Select.Root
          size="1"
          value={filter.inputUnit}
          onValueChange={(unit) => apply(filter.op, filter.inputValue, unit === "MB" ? "MB" : "KB")}
        >
          <Select.Trigger aria-label="单位" />
          <Select.Content>
            <Select.Item value="KB">KB</Select.Item>
            <Select.Item value="MB">MB</Select.Item>
          </Select.Content>
        </Select.Root>
      </div>
      <div className="comparator-presets">
        {SIZE_PRESETS.map((preset) => {
          const active = isSizePresetActive(filter, preset);
          return (
            <button
              key={preset.label}
              type="button"
              aria-pressed={active}
              onClick={() => apply("gt", preset.value, preset.unit)}
            >
              <Badge variant={active ? "solid" : "soft"} color={active ? undefined : "gray"}>
                {preset.label}
              </Badge>
            </button>
          );
        })}
      </div>
    </FilterPopover>
  );
}
