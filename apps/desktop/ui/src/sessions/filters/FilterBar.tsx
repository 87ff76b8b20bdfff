// The filter bar over the session table: the clean-up, the search, the
// resource-type tabs and the status tabs.
import { AlertDialog, Button, Flex, IconButton, Tabs, TextField, Tooltip } from "@radix-ui/themes";
import { MagnifyingGlassIcon, TrashIcon } from "@radix-ui/react-icons";
import { useState } from "react";
import { toast } from "sonner";

import "./filters.css";

import { errorText } from "../../frame/commands";
import { useSessionStore } from "../sessionStore";
import type { SessionStoreState } from "../types";
import { ALL_TAB, HTTP_STATUS_TABS, TABS } from "./constants";
import { totalOfCounts } from "./filters";

const domainTotal = (state: SessionStoreState) => totalOfCounts(state.domainStats);

function failed(outcome: unknown): outcome is { status: "error"; error: unknown } {
  return typeof outcome === "object" && outcome !== null && (outcome as { status?: unknown }).status === "error";
}

function CleanUpButton() {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    setOpen(false);
    setBusy(true);
    try {
      // The confirmation waits for the clean-up: a failure is never shown as done.
      const outcome: unknown = await useSessionStore.getState().clearUnsavedSessions();
      if (failed(outcome)) toast.error(errorText(outcome.error, "清理失败"));
      else toast.success("清理成功");
    } catch (error) {
      console.error("清理失败", error);
      toast.error(errorText(error, "清理失败"));
    } finally {
      setBusy(false);
    }
  };
  return (
    <AlertDialog.Root open={open} onOpenChange={setOpen}>
      <Tooltip content="清理">
        <AlertDialog.Trigger>
          <IconButton size="1" variant="ghost" color="gray" aria-label="清理" disabled={busy}>
            <TrashIcon />
          </IconButton>
        </AlertDialog.Trigger>
      </Tooltip>
      <AlertDialog.Content maxWidth="360px">
        <AlertDialog.Title size="3">清理</AlertDialog.Title>
        <AlertDialog.Description size="2">确定要清理所有记录吗？</AlertDialog.Description>
        <Flex gap="3" mt="4" justify="end">
          <AlertDialog.Cancel>
            <Button variant="soft" color="gray">
              取消
            </Button>
          </AlertDialog.Cancel>
          <AlertDialog.Action>
            <Button color="red" onClick={() => void confirm()}>
              确定
            </Button>
          </AlertDialog.Action>
        </Flex>
      </AlertDialog.Content>
    </AlertDialog.Root>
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
      <CleanUpButton />
      <SearchField />
      <ResourceTabs />
      <StatusTabs />
      <div className="filter-bar-spacer" />
    </div>
  );
}
