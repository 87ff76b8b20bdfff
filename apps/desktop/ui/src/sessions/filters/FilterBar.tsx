// The filter bar over the session table: the clean-up, the search, the
// resource-type tabs, the status tabs and the column chooser.
import { IconButton, Popover, Tabs, TextField, Tooltip } from "@radix-ui/themes";
import { ColumnsIcon, MagnifyingGlassIcon } from "@radix-ui/react-icons";

import "./filters.css";

import { ClearSessionsButton } from "../actions";
import { useSessionStore } from "../sessionStore";
import { ColumnChooser } from "./ColumnChooser";
import type { SessionStoreState } from "../types";
import { ALL_TAB, HTTP_STATUS_TABS, TABS } from "./constants";
import { totalOfCounts } from "./filters";

const domainTotal = (state: SessionStoreState) => totalOfCounts(state.domainStats);

// The column button at the right: the table's column chooser in a popover.
function ColumnsButton() {
  return (
    <Popover.Root>
      <Tooltip content="显示列">
        <Popover.Trigger>
          <IconButton size="1" variant="ghost" color="gray" aria-label="显示列">
            <ColumnsIcon />
          </IconButton>
        </Popover.Trigger>
      </Tooltip>
      <Popover.Content size="1" width="200px" align="end">
        <ColumnChooser />
      </Popover.Content>
    </Popover.Root>
  );
}

function SearchField() {
  const keyword = useSessionStore((state) => state.searchKeyword);
  const setKeyword = useSessionStore((state) => state.setSearchKeyword);
  return (
    <TextField.Root
      className="filter-bar-search"
      size="1"
      placeholder="搜索URL或路径..."
      data-testid="session-search"
      value={keyword}
      onChange={(event) => setKeyword(event.target.value)}
    >
      <TextField.Slot>
        <MagnifyingGlassIcon />
      </TextField.Slot>
    </TextField.Root>
  );
}

function ResourceTabs() {
  const selected = useSessionStore((state) => state.selectedTab);
  const setTab = useSessionStore((state) => state.setSelectedTab);
  const total = useSessionStore(domainTotal);
  return (
    <Tabs.Root className="filter-bar-tabs" value={selected} onValueChange={setTab}>
      <Tabs.List size="1" aria-label="资源类型">
        {TABS.map((tab) => (
          <Tabs.Trigger key={tab} value={tab}>
            {tab === ALL_TAB && total > 0 ? `${tab} (${total})` : tab}
          </Tabs.Trigger>
        ))}
      </Tabs.List>
    </Tabs.Root>
  );
}

function StatusTabs() {
  const selected = useSessionStore((state) => state.selectedStatusTab);
  const setTab = useSessionStore((state) => state.setSelectedStatusTab);
  return (
    <Tabs.Root className="filter-bar-tabs" value={selected} onValueChange={setTab}>
      <Tabs.List size="1" aria-label="状态码">
        <Tabs.Trigger value={ALL_TAB}>{ALL_TAB}</Tabs.Trigger>
        {HTTP_STATUS_TABS.map((tab) => (
          <Tabs.Trigger key={tab.label} value={tab.label}>
            {tab.label}
          </Tabs.Trigger>
        ))}
      </Tabs.List>
    </Tabs.Root>
  );
}

export function FilterBar() {
  return (
    <div className="filter-bar" data-testid="filter-bar">
      <ClearSessionsButton />
      <SearchField />
      <ResourceTabs />
      <StatusTabs />
      <div className="filter-bar-spacer" />
      <ColumnsButton />
    </div>
  );
}
