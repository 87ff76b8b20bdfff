// The funnel in a column's header and its popover: a multi-select list, the
// four URL lists, or a duration or size comparator.
import { Badge, Button, Flex, Popover, Select, Text, TextField } from "@radix-ui/themes";
import { useEffect, useMemo, useState } from "react";
import type { ReactNode } from "react";

import "./filters.css";

import { useSessionStore } from "../sessionStore";
import type { SessionStoreState, StatItem } from "../types";
import type { SessionRow } from "../../models/session";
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
import { colorName } from "../actions";
import { resourceTypeLabel } from "./constants";
import {
  countedOptions,
  methodOf,
  resourceTypeOf,
  searchOptions,
  sortStats,
  statusCodeOptions,
  targetAddrOf,
} from "./filters";
import { ProcessAppGlyph } from "../../ui/icons/icons";
import { OptionRow } from "./OptionRow";

function FunnelIcon() {
  return (
    <svg width="12" height="12" viewBox="0 0 15 15" aria-hidden="true">
      <path d="M1.5 2.5h12l-4.5 5.2v4.3l-3 1.5V7.7z" fill="currentColor" />
    </svg>
  );
}

function FilterPopover({
  label,
  active,
  wide,
  children,
}: {
  label: string;
  active: boolean;
  wide?: boolean;
  children: ReactNode;
}) {
  return (
    <Popover.Root>
      <Popover.Trigger>
        <button
          type="button"
          className="header-filter-trigger"
          data-active={active}
          aria-label={`${label}筛选`}
          // A press on the funnel is not one on the header cell; a right
          // click still opens the header's column chooser.
          onPointerDown={(event) => event.stopPropagation()}
        >
          <FunnelIcon />
        </button>
      </Popover.Trigger>
      <Popover.Content size="1" align="start" onPointerDown={(event) => event.stopPropagation()}>
        <div className={wide ? "header-filter-panel wide" : "header-filter-panel"}>{children}</div>
      </Popover.Content>
    </Popover.Root>
  );
}

interface ListProps {
  title: string;
  options: readonly (StatItem & { iconPath?: string | null })[];
  selection: readonly string[];
  onToggle: (value: string) => void;
  onClear: () => void;
  searchable?: boolean;
  placeholder?: string;
  icon?: (option: StatItem & { iconPath?: string | null }) => ReactNode;
}

// The body of a multi-select list: title, "清除", an optional search and a
// checkbox per option.
function MultiSelectList({
  title,
  options,
  selection,
  onToggle,
  onClear,
  searchable,
  placeholder = "搜索",
  icon,
}: ListProps) {
  const [search, setSearch] = useState("");
  const shown = useMemo(() => (searchable ? searchOptions(options, search) : options), [options, search, searchable]);
  const selected = useMemo(() => new Set(selection), [selection]);
  return (
    <Flex direction="column" gap="2">
      <div className="header-filter-title">
        <Text size="2" weight="bold">
          {title}
        </Text>
        <Button size="1" variant="ghost" disabled={selection.length === 0} onClick={onClear}>
          清除
        </Button>
      </div>
      {searchable && (
        <TextField.Root
          size="1"
          placeholder={placeholder}
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
      )}
      <div className="header-filter-options" role="group" aria-label={title}>
        {shown.length === 0 ? (
          <div className="filter-empty">暂无数据</div>
        ) : (
          shown.map((option) => (
            <OptionRow
              key={option.value}
              value={String(option.value)}
              label={option.label}
              count={option.count}
              checked={selected.has(String(option.value))}
              onToggle={onToggle}
              icon={icon?.(option)}
            />
          ))
        )}
      </div>
    </Flex>
  );
}

export function HeaderMultiSelectFilter(props: ListProps) {
  return (
    <FilterPopover label={props.title} active={props.selection.length > 0}>
      <MultiSelectList {...props} />
    </FilterPopover>
  );
}

const sessionsOf = (state: SessionStoreState) => state.sessions;

function RowOptionsList({
  build,
  ...rest
}: Omit<ListProps, "options"> & { build: (rows: SessionRow[]) => StatItem[] }) {
  const rows = useSessionStore(sessionsOf);
  const options = useMemo(() => build(rows), [build, rows]);
  return <MultiSelectList {...rest} options={options} />;
}

function StatsOptionsList({
  pick,
  ...rest
}: Omit<ListProps, "options"> & { pick: (state: SessionStoreState) => readonly StatItem[] }) {
  const stats = useSessionStore(pick);
  const options = useMemo(() => sortStats(stats), [stats]);
  return <MultiSelectList {...rest} options={options} />;
}

const buildStatus = (rows: SessionRow[]) => statusCodeOptions(rows);
const buildMethods = (rows: SessionRow[]) => countedOptions(rows, methodOf);
const buildTargets = (rows: SessionRow[]) => countedOptions(rows, targetAddrOf);
const buildTypes = (rows: SessionRow[]) => countedOptions(rows, resourceTypeOf, resourceTypeLabel);

const processIcon = (option: StatItem & { iconPath?: string | null }) => (
  <ProcessAppGlyph iconPath={option.iconPath} label={option.label} size={18} decorative />
);
const colorIcon = (option: StatItem) => <span className="color-swatch" style={{ background: String(option.value) }} />;

type ListKind =
  | { kind: "rows"; build: (rows: SessionRow[]) => StatItem[] }
  | { kind: "stats"; pick: (state: SessionStoreState) => readonly StatItem[]; relabel?: (item: StatItem) => StatItem };

interface ListColumn {
  title: string;
  source: ListKind;
  selection: (state: SessionStoreState) => string[];
  toggle: (state: SessionStoreState) => (value: string) => void;
  clear: (state: SessionStoreState) => () => void;
  searchable?: boolean;
  placeholder?: string;
  icon?: (option: StatItem & { iconPath?: string | null }) => ReactNode;
}

const LIST_COLUMNS: Readonly<Record<string, ListColumn>> = {
  status: {
    title: "状态",
    source: { kind: "rows", build: buildStatus },
    selection: (s) => s.selectedStatusCodes,
    toggle: (s) => s.toggleStatusCodeFilter,
    clear: (s) => s.clearStatusCodeFilters,
  },
  method: {
    title: "方法",
    source: { kind: "rows", build: buildMethods },
    selection: (s) => s.selectedMethods,
    toggle: (s) => s.toggleMethodFilter,
    clear: (s) => s.clearMethodFilters,
  },
  process: {
    title: "来源应用",
    source: { kind: "stats", pick: (s) => s.processStats },
    selection: (s) => s.selectedProcesses,
    toggle: (s) => s.toggleProcessFilter,
    clear: (s) => s.clearProcessFilters,
    icon: processIcon,
  },
  domain: {
    title: "域名",
    source: { kind: "stats", pick: (s) => s.domainStats },
    selection: (s) => s.selectedDomains,
    toggle: (s) => s.toggleDomainFilter,
    clear: (s) => s.clearDomainFilters,
  },
  targetAddr: {
    title: "目标地址",
    source: { kind: "rows", build: buildTargets },
    selection: (s) => s.selectedTargetAddrs,
    toggle: (s) => s.toggleTargetAddrFilter,
    clear: (s) => s.clearTargetAddrFilters,
    searchable: true,
    placeholder: "搜索目标地址",
  },
  clientIp: {
    title: "设备IP",
    source: { kind: "stats", pick: (s) => s.deviceStats },
    selection: (s) => s.selectedDevices,
    toggle: (s) => s.toggleDeviceFilter,
    clear: (s) => s.clearDeviceFilters,
  },
  type: {
    title: "类型",
    source: { kind: "rows", build: buildTypes },
    selection: (s) => s.selectedResourceTypes,
    toggle: (s) => s.toggleResourceTypeFilter,
    clear: (s) => s.clearResourceTypeFilters,
  },
  protocol: {
    title: "协议",
    source: { kind: "stats", pick: (s) => s.urlProtocolStats },
    selection: (s) => s.selectedUrlProtocols,
    toggle: (s) => s.toggleUrlProtocolFilter,
    clear: (s) => s.clearUrlProtocolFilters,
  },
  path: {
    title: "路径",
    source: { kind: "stats", pick: (s) => s.urlPathStats },
    selection: (s) => s.selectedUrlPaths,
    toggle: (s) => s.toggleUrlPathFilter,
    clear: (s) => s.clearUrlPathFilters,
  },
  colors: {
    title: "高亮",
    source: {
      kind: "stats",
      pick: (s) => s.colorsStats,
      relabel: (item) => ({ ...item, label: colorName(String(item.value)) }),
    },
    selection: (s) => s.selectedColors,
    toggle: (s) => s.toggleColorFilter,
    clear: (s) => s.clearColorFilters,
    icon: colorIcon,
  },
};

function ListColumnFilter({ column }: { column: ListColumn }) {
  const selection = useSessionStore(column.selection);
  const onToggle = useSessionStore(column.toggle);
  const onClear = useSessionStore(column.clear);
  const common = {
    title: column.title,
    selection,
    onToggle,
    onClear,
    searchable: column.searchable,
    placeholder: column.placeholder,
    icon: column.icon,
  };
  const source = column.source;
  return (
    <FilterPopover label={column.title} active={selection.length > 0}>
      {source.kind === "rows" ? (
        <RowOptionsList {...common} build={source.build} />
      ) : (
        <StatsOptionsList {...common} pick={source.relabel ? relabelled(source.pick, source.relabel) : source.pick} />
      )}
    </FilterPopover>
  );
}

// A stats list with its labels rewritten, kept stable per source so the
// store subscription does not see a new array at every call.
const relabelCache = new WeakMap<
  (state: SessionStoreState) => readonly StatItem[],
  (state: SessionStoreState) => readonly StatItem[]
>();
function relabelled(pick: (state: SessionStoreState) => readonly StatItem[], relabel: (item: StatItem) => StatItem) {
  let wrapped = relabelCache.get(pick);
  if (!wrapped) {
    let lastIn: readonly StatItem[] | null = null;
    let lastOut: readonly StatItem[] = [];
    wrapped = (state) => {
      const items = pick(state);
      if (items !== lastIn) {
        lastIn = items;
        lastOut = items.map(relabel);
      }
      return lastOut;
    };
    relabelCache.set(pick, wrapped);
  }
  return wrapped;
}

// ---- The URL filter ----------------------------------------------------------

const URL_LISTS: readonly ListColumn[] = [
  {
    title: "协议",
    source: { kind: "stats", pick: (s) => s.urlProtocolStats },
    selection: (s) => s.selectedUrlProtocols,
    toggle: (s) => s.toggleUrlProtocolFilter,
    clear: (s) => s.clearUrlProtocolFilters,
  },
  {
    title: "域名",
    source: { kind: "stats", pick: (s) => s.domainStats },
    selection: (s) => s.selectedDomains,
    toggle: (s) => s.toggleDomainFilter,
    clear: (s) => s.clearDomainFilters,
  },
  {
    title: "路径",
    source: { kind: "stats", pick: (s) => s.urlPathStats },
    selection: (s) => s.selectedUrlPaths,
    toggle: (s) => s.toggleUrlPathFilter,
    clear: (s) => s.clearUrlPathFilters,
  },
  {
    title: "端口",
    source: { kind: "stats", pick: (s) => s.urlPortStats },
    selection: (s) => s.selectedUrlPorts,
    toggle: (s) => s.toggleUrlPortFilter,
    clear: (s) => s.clearUrlPortFilters,
  },
];

function UrlList({ column }: { column: ListColumn }) {
  const selection = useSessionStore(column.selection);
  const onToggle = useSessionStore(column.toggle);
  const onClear = useSessionStore(column.clear);
  const source = column.source as Extract<ListKind, { kind: "stats" }>;
  return (
    <StatsOptionsList
      title={column.title}
      pick={source.pick}
      selection={selection}
      onToggle={onToggle}
      onClear={onClear}
    />
  );
}

const urlSelectionCount = (s: SessionStoreState) =>
  s.selectedUrlProtocols.length + s.selectedDomains.length + s.selectedUrlPaths.length + s.selectedUrlPorts.length;

export function HeaderUrlFilter() {
  const count = useSessionStore(urlSelectionCount);
  const clearAll = () => {
    const s = useSessionStore.getState();
    s.clearUrlProtocolFilters();
    s.clearDomainFilters();
    s.clearUrlPathFilters();
    s.clearUrlPortFilters();
  };
  return (
    <FilterPopover label="网址" active={count > 0} wide>
      <div className="header-filter-title">
        <Text size="2" weight="bold">
          网址筛选
        </Text>
        <Button size="1" variant="ghost" disabled={count === 0} onClick={clearAll}>
          清除全部
        </Button>
      </div>
      <div className="url-filter-columns">
        {URL_LISTS.map((column) => (
          <UrlList key={column.title} column={column} />
        ))}
      </div>
    </FilterPopover>
  );
}

// ---- The comparators ---------------------------------------------------------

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

// The filter control in a column's header, for the columns that have one;
// nothing for the others.
export function ColumnHeaderFilter({ columnKey }: { columnKey: string }) {
  if (columnKey === "url") return <HeaderUrlFilter />;
  if (columnKey === "duration") return <HeaderDurationComparatorFilter />;
  if (columnKey === "size") return <HeaderSizeComparatorFilter />;
  const column = LIST_COLUMNS[columnKey];
  return column ? <ListColumnFilter column={column} /> : null;
}
