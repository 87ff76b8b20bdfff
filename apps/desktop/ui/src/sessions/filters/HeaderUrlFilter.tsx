// The URL column's header filter: the protocol, domain, path and port lists
// side by side, with one button that clears all four.
import { Button, Text } from "@radix-ui/themes";

import { useSessionStore } from "../sessionStore";
import type { SessionStoreState } from "../types";
import { FilterPopover } from "./FilterPopover";
import { StatsOptionsList } from "./HeaderListFilter";
import type { ListColumn, ListKind } from "./HeaderListFilter";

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
