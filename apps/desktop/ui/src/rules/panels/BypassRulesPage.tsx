import { Badge, Button, Card, Flex, IconButton, Switch, Tabs, Text, TextField } from "@radix-ui/themes";
import { PlusIcon, ReloadIcon, TrashIcon } from "@radix-ui/react-icons";
import { useEffect, useMemo, useRef, useState } from "react";

import { commands } from "../../platform/commands";
import { bypassFingerprint, bypassFromWire, bypassToWire, newGroup } from "./panelModel";
import type { BypassGroup, BypassPanelStore, ListMode } from "./panelModel";
import { useTransientText } from "./useTransientText";

type Active = "whitelist" | "blacklist";
const groupsKey = (mode: Active) => (mode === "whitelist" ? "whitelistGroups" : "blacklistGroups");

// Hosts the proxy tunnels without looking inside, in named groups.
export function BypassRulesPage() {
  const [store, setStore] = useState<BypassPanelStore>({ mode: "disabled", whitelistGroups: [], blacklistGroups: [] });
  const [saved, setSaved] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [loadError, setLoadError] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [lastActive, setLastActive] = useState<Active>("blacklist");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; text: string } | null>(null);
  const [success, showSuccess] = useTransientText(2000);
  const entryRefs = useRef<Map<number, HTMLInputElement>>(new Map());
  const [focusIndex, setFocusIndex] = useState<number | null>(null);

  useEffect(() => {
    let live = true;
    void commands.getBypassRulesStore().then((result) => {
      if (!live) return;
      setLoading(false);
      if (result.status === "error") {
        setLoadError(true);
        return;
      }
      const loaded = bypassFromWire(result.data);
      setStore(loaded);
      setSaved(bypassFingerprint(loaded));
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

  useEffect(() => {
    if (focusIndex === null) return;
    const input = entryRefs.current.get(focusIndex);
    input?.focus();
    input?.scrollIntoView({ block: "nearest" });
    setFocusIndex(null);
  }, [focusIndex]);

  const save = async (next: BypassPanelStore, message: string | null) => {
    setSaving(true);
    setSaveError(null);
    const result = await commands.updateBypassRulesStore(bypassToWire(next));
    setSaving(false);
    if (result.status === "error") {
      setSaveError(result.error || "保存失败，请稍后重试。");
      return false;
    }
    setSaved(bypassFingerprint(next));
    if (message) showSuccess(message);
    return true;
  };

  const setMode = (mode: ListMode) => {
    if (mode !== "disabled") setLastActive(mode);
    const next = { ...store, mode };
    setStore(next);
    void save(next, null);
  };

  const updateGroups = (change: (groups: BypassGroup[]) => BypassGroup[]) =>
    setStore((current) => ({ ...current, [groupsKey(active)]: change(current[groupsKey(active)]) }));
  const updateGroup = (id: string, change: (group: BypassGroup) => BypassGroup) =>
    updateGroups((list) => list.map((group) => (group.id === id ? change(group) : group)));

  const addGroup = () => {
    const group = newGroup();
    updateGroups((list) => [...list, group]);
    setSelectedId(group.id);
    setRenaming({ id: group.id, text: group.name });
  };
  const commitRename = () => {
    if (!renaming) return;
    const text = renaming.text.trim();
    updateGroup(renaming.id, (group) => ({ ...group, name: text || group.name || "新分组" }));
    setRenaming(null);
  };
  const addEntry = () => {
    if (!selected) return;
    const last = selected.entries.length - 1;
    if (last >= 0 && selected.entries[last]!.value.trim() === "") {
      setFocusIndex(last);
      return;
    }
    updateGroup(selected.id, (group) => ({ ...group, entries: [...group.entries, { value: "", enabled: true }] }));
    setFocusIndex(selected.entries.length);
  };
  const restoreDefaults = async () => {
    setSaving(true);
    const result = await commands.getDefaultBypassGroups();
    setSaving(false);
    if (result.status === "error") {
      setSaveError(result.error || "保存失败，请稍后重试。");
      return;
    }
    const next: BypassPanelStore = {
      ...store,
      mode: "blacklist",
      blacklistGroups: bypassFromWire({ blacklistGroups: result.data }).blacklistGroups,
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
            {enabled && (
              <Badge color={active === "blacklist" ? "orange" : "green"}>
                {active === "blacklist" ? "绕行模式" : "放行模式"}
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
        <Tabs.Root value={active} onValueChange={(value) => setMode(value as Active)}>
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
        <Card style={{ width: 260, flex: "none" }}>
          <Flex justify="between" align="center" mb="2">
            <Text size="2" weight="medium">
              分组列表
            </Text>
            <Text size="1" color="gray">
              {groups.length === 0 ? "暂无分组" : `${groups.length} 组`}
            </Text>
          </Flex>
          <Flex direction="column" gap="1">
            {groups.map((group) => (
              <Flex
                key={group.id}
                align="center"
                gap="2"
                className={group.id === selected?.id ? "bypass-group selected" : "bypass-group"}
                data-testid="bypass-group"
                onClick={() => setSelectedId(group.id)}
              >
                {renaming?.id === group.id ? (
                  <TextField.Root
                    size="1"
                    autoFocus
                    value={renaming.text}
                    aria-label="分组名称"
                    onChange={(event) => setRenaming({ id: group.id, text: event.target.value })}
                    onBlur={commitRename}
                    onKeyDown={(event) => {
                      if (event.key === "Enter") commitRename();
                      if (event.key === "Escape") setRenaming(null);
                    }}
                  />
                ) : (
                  <Text
                    size="2"
                    style={{ flex: 1, opacity: group.enabled ? 1 : 0.5, cursor: "text" }}
                    onClick={() => !locked && setRenaming({ id: group.id, text: group.name })}
                  >
                    {group.name}
                  </Text>
                )}
                <Text
                  size="1"
                  color="gray"
                >{`${group.entries.filter((entry) => entry.enabled).length}/${group.entries.length}`}</Text>
                <Switch
                  size="1"
                  checked={group.enabled}
                  disabled={locked}
                  aria-label={`启用分组 ${group.name}`}
                  onCheckedChange={(on) => updateGroup(group.id, (g) => ({ ...g, enabled: on }))}
                />
                <IconButton
                  size="1"
                  variant="ghost"
                  color="red"
                  disabled={locked}
                  aria-label={`删除分组 ${group.name}`}
                  onClick={(event) => {
                    event.stopPropagation();
                    updateGroups((list) => list.filter((g) => g.id !== group.id));
                  }}
                >
                  <TrashIcon />
                </IconButton>
              </Flex>
            ))}
            <Button size="1" variant="soft" disabled={locked} onClick={addGroup}>
              + 新增分组
            </Button>
          </Flex>
        </Card>

        <Card style={{ flex: 1 }}>
          {selected ? (
            <>
              <Flex justify="between" align="center" mb="2">
                <Text size="2" weight="medium">
                  域名列表
                </Text>
                <Text size="1" color="gray">{`${selected.entries.length} 条`}</Text>
              </Flex>
              <Flex direction="column" gap="1" style={{ maxHeight: 320, overflow: "auto" }}>
                {selected.entries.length === 0 && (
                  <Text size="1" color="gray">
                    暂无域名，请在上方添加。
                  </Text>
                )}
                {selected.entries.map((entry, index) => (
                  <Flex key={index} align="center" gap="2">
                    <TextField.Root
                      size="1"
                      style={{ flex: 1 }}
                      value={entry.value}
                      disabled={locked}
                      aria-label="域名"
                      ref={(node) => {
                        if (node) entryRefs.current.set(index, node);
                        else entryRefs.current.delete(index);
                      }}
                      onChange={(event) => {
                        const value = event.target.value;
                        updateGroup(selected.id, (g) => ({
                          ...g,
                          entries: g.entries.map((e, i) => (i === index ? { ...e, value } : e)),
                        }));
                      }}
                    />
                    <Switch
                      size="1"
                      checked={entry.enabled}
                      disabled={locked}
                      aria-label="启用域名"
                      onCheckedChange={(on) =>
                        updateGroup(selected.id, (g) => ({
                          ...g,
                          entries: g.entries.map((e, i) => (i === index ? { ...e, enabled: on } : e)),
                        }))
                      }
                    />
                    <IconButton
                      size="1"
                      variant="ghost"
                      color="red"
                      disabled={locked}
                      aria-label="删除域名"
                      onClick={() =>
                        updateGroup(selected.id, (g) => ({ ...g, entries: g.entries.filter((_, i) => i !== index) }))
                      }
                    >
                      <TrashIcon />
                    </IconButton>
                  </Flex>
                ))}
              </Flex>
              <Button size="1" variant="soft" mt="2" disabled={locked} onClick={addEntry}>
                <PlusIcon />
                添加域名
              </Button>
            </>
          ) : (
            <Flex direction="column" align="center" gap="1" p="4">
              <Text size="2">请选择分组</Text>
              <Text size="1" color="gray">
                在左侧选择分组或新增一个分组开始配置。
              </Text>
            </Flex>
          )}
        </Card>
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
