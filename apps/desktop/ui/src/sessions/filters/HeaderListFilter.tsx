// The header filters that are lists to tick: a column's values with their
// counts, from the loaded rows or from the statistics, and a search in the
// long ones. The URL filter puts four of these side by side.
import { Button, Flex, Text, TextField } from "@radix-ui/themes";
import { useMemo, useState } from "react";
import type { ReactNode } from "react";

import { useSessionStore } from "../sessionStore";
import type { SessionStoreState, StatItem } from "../types";
import type { SessionRow } from "../../models/session";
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
import { FilterPopover } from "./FilterPopover";
import { ProcessAppGlyph } from "../../ui/icons/icons";
import { OptionRow } from "./OptionRow";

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

export function StatsOptionsList({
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

export type ListKind =
  | { kind: "rows"; build: (rows: SessionRow[]) => StatItem[] }
  | { kind: "stats"; pick: (state: SessionStoreState) => readonly StatItem[]; relabel?: (item: StatItem) => StatItem };

export interface ListColumn {
  title: string;
  source: ListKind;
  selection: (state: SessionStoreState) => string[];
  toggle: (state: SessionStoreState) => (value: string) => void;
  clear: (state: SessionStoreState) => () => void;
  searchable?: boolean;
  placeholder?: string;
  icon?: (option: StatItem & { iconPath?: string | null }) => ReactNode;
}

export const LIST_COLUMNS: Readonly<Record<string, ListColumn>> = {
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

export function ListColumnFilter({ column }: { column: ListColumn }) {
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
