// The bypass panel, loaded and saved whole: its switch and mode, the group
// list (BypassGroupList.tsx) and the selected group's editor
// (BypassGroupEditor.tsx), and the footer that tells how a save went.
import { Badge, Button, Flex, Switch, Tabs, Text } from "@radix-ui/themes";
import { ReloadIcon } from "@radix-ui/react-icons";
import { useEffect, useMemo, useState } from "react";

import { commands, run, runOk } from "../../platform/commands";
import type { RunOptions } from "../../platform/commands";
import { BypassGroupEditor } from "./BypassGroupEditor";
import { BypassGroupList } from "./BypassGroupList";
import { bypassFingerprint, bypassFromWire, bypassToWire } from "./panelModel";
import type { BypassGroup, BypassPanelStore, ListMode } from "./panelModel";
import { useTransientText } from "./useTransientText";

type Active = "whitelist" | "blacklist";
const groupsKey = (mode: Active) => (mode === "whitelist" ? "whitelistGroups" : "blacklistGroups");

// A failure shows in the footer (a load's as its own line), not in the console:
// the panel's own words, with the backend's text after them as the detail.
const LOAD_QUIETLY: RunOptions = { fallback: "加载失败，请稍后重试。", report: "console", log: false };
const SAVE_FAILED = "保存失败，请稍后重试。";
function footer(show: (text: string) => void): RunOptions {
  return {
    fallback: SAVE_FAILED,
    report: (text) => show(text === SAVE_FAILED ? text : `${SAVE_FAILED}（${text}）`),
    log: false,
  };
}

// Hosts the proxy tunnels without looking inside, in named groups.
export function BypassRulesPage() {
  const [store, setStore] = useState<BypassPanelStore>({ mode: "disabled", whitelistGroups: [], blacklistGroups: [] });
  const [saved, setSaved] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [loadError, setLoadError] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [lastActive, setLastActive] = useState<Active>("blacklist");
  // The mode the proxy runs with: a tab only shows a list until it is saved.
  const [liveMode, setLiveMode] = useState<ListMode>("disabled");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [success, showSuccess] = useTransientText(2000);

  useEffect(() => {
    let live = true;
    void run(commands.getBypassRulesStore(), LOAD_QUIETLY).then((data) => {
      if (!live) return;
      setLoading(false);
      if (data === undefined) {
        setLoadError(true);
        return;
      }
      const loaded = bypassFromWire(data);
      setStore(loaded);
      setSaved(bypassFingerprint(loaded));
      setLiveMode(loaded.mode);
      if (loaded.mode !== "disabled") setLastActive(loaded.mode);
    });
    return () => {
      live = false;
    };
  }, []);

  const enabled = store.mode !== "disabled";
  const active: Active =
    store.mode === "whitelist" ? "whitelist" : store.mode === "blacklist" ? "blacklist" : lastActive;
  const groups = store[groupsKey(active)];
  const selected = groups.find((group) => group.id === selectedId) ?? groups[0] ?? null;
  const dirty = saved !== null && bypassFingerprint(store) !== saved;
  const locked = loading || saving || !enabled;

  const save = async (next: BypassPanelStore, message: string | null) => {
    setSaving(true);
    setSaveError(null);
    const ok = await runOk(commands.updateBypassRulesStore(bypassToWire(next)), footer(setSaveError));
    setSaving(false);
    if (!ok) return false;
    setSaved(bypassFingerprint(next));
    setLiveMode(next.mode);
    if (message) showSuccess(message);
    return true;
  };

  const setMode = (mode: ListMode) => {
    if (mode !== "disabled") setLastActive(mode);
    const next = { ...store, mode };
    setStore(next);
    void save(next, null);
  };
  // Looking at the other list changes nothing yet: the mode goes with "保存设置".
  const showMode = (mode: Active) => {
    setLastActive(mode);
    setStore((current) => ({ ...current, mode }));
  };

  const updateGroups = (change: (groups: BypassGroup[]) => BypassGroup[]) =>
    setStore((current) => ({ ...current, [groupsKey(active)]: change(current[groupsKey(active)]) }));
  const updateGroup = (id: string, change: (group: BypassGroup) => BypassGroup) =>
    updateGroups((list) => list.map((group) => (group.id === id ? change(group) : group)));
  const restoreDefaults = async () => {
    setSaving(true);
    const defaults = await run(commands.getDefaultBypassGroups(), footer(setSaveError));
    setSaving(false);
    if (defaults === undefined) return;
    const next: BypassPanelStore = {
      ...store,
      mode: "blacklist",
      blacklistGroups: bypassFromWire({ blacklistGroups: defaults }).blacklistGroups,
    };
    setLastActive("blacklist");
    setStore(next);
    await save(next, "已恢复默认绕过规则");
  };

  const shownCount = useMemo(() => groups.reduce((sum, group) => sum + group.entries.length, 0), [groups]);

  return (
    <Flex direction="column" gap="3" className="rules-panel" data-testid="bypass-panel">
      <Flex justify="between" align="start">
        <Flex direction="column">
          <Flex align="center" gap="2">
            <Text size="4" weight="bold">
              代理绕过规则
            </Text>
            {liveMode !== "disabled" && (
              <Badge color={liveMode === "blacklist" ? "orange" : "green"} data-testid="bypass-live-mode">
                {liveMode === "blacklist" ? "绕行模式" : "放行模式"}
              </Badge>
            )}
          </Flex>
          <Text size="2" color="gray">
            以分组形式管理绕行/放行域名，支持组与条目级别启用。
          </Text>
        </Flex>
        <Flex align="center" gap="2">
          <Text size="2">{saving ? "更新中..." : enabled ? "已启用" : "未启用"}</Text>
          <Switch
            checked={enabled}
            disabled={loading || saving}
            aria-label="启用代理绕过规则"
            onCheckedChange={(on) => setMode(on ? lastActive : "disabled")}
          />
        </Flex>
      </Flex>

      {enabled && (
        <Tabs.Root value={active} onValueChange={(value) => showMode(value as Active)}>
          <Tabs.List>
            <Tabs.Trigger value="blacklist" disabled={loading || saving}>
              绕行模式
            </Tabs.Trigger>
            <Tabs.Trigger value="whitelist" disabled={loading || saving}>
              放行模式
            </Tabs.Trigger>
          </Tabs.List>
        </Tabs.Root>
      )}

      <Flex gap="3" className={enabled ? undefined : "rules-dimmed"} style={{ minHeight: 260 }}>
        <BypassGroupList
          groups={groups}
          selectedId={selected?.id ?? null}
          locked={locked}
          onSelect={setSelectedId}
          onChange={updateGroups}
        />
        <BypassGroupEditor group={selected} locked={locked} onChange={updateGroup} />
      </Flex>

      <Flex justify="between" align="center">
        <Text size="1" color={loadError || saveError ? "red" : success ? "green" : "gray"} data-testid="bypass-footer">
          {loading
            ? "正在加载规则..."
            : loadError
              ? "加载失败，请稍后重试。"
              : saveError
                ? saveError
                : success
                  ? success
                  : shownCount > 0
                    ? `当前共 ${shownCount} 条规则。`
                    : "未配置任何规则。"}
        </Text>
        <Flex gap="2">
          <Button variant="soft" color="gray" disabled={loading || saving} onClick={() => void restoreDefaults()}>
            <ReloadIcon />
            恢复默认
          </Button>
          <Button disabled={!dirty || locked} onClick={() => void save(store, "规则已保存")}>
            {saving ? "保存中..." : "保存设置"}
          </Button>
        </Flex>
      </Flex>
    </Flex>
  );
}
