// The upstream proxy panel's host rules: an allow list (only its hosts go
// through the proxy) or a bypass list (its hosts go direct), one at a time,
// each a text of patterns; switching the mode is saved at once, the text on
// its button.
import { Button, Card, Flex, Switch, Tabs, Text, TextArea } from "@radix-ui/themes";
import { useEffect, useState } from "react";

import { commands, run, runOk } from "../../platform/commands";
import type { RunOptions } from "../../platform/commands";
import { downstreamModeOf, modeFromWire, patternText, splitPatternList } from "./panelModel";
import type { ListMode } from "./panelModel";
import { useTransientText } from "./useTransientText";

type ListActive = "whitelist" | "blacklist";
const MODE_NAMES: Record<ListMode, string> = {
  disabled: "已禁用",
  whitelist: "允许名单模式",
  blacklist: "绕过名单模式",
};

interface ListState {
  mode: ListMode;
  whitelist: string;
  blacklist: string;
}

const listFingerprint = (state: ListState) => {
  const active: ListActive = state.mode === "whitelist" ? "whitelist" : "blacklist";
  return JSON.stringify([state.mode, state.mode === "disabled" ? [] : splitPatternList(state[active])]);
};

// A failure shows as the footer's own text, not in the console.
const inFooter = (fallback: string): RunOptions => ({ fallback, report: "console", log: false });

// `enabled`: whether the upstream proxy is on; the rules wait for it.
export function UpstreamRuleList({ enabled }: { enabled: boolean }) {
  const [list, setList] = useState<ListState>({ mode: "disabled", whitelist: "", blacklist: "" });
  const [lastActive, setLastActive] = useState<ListActive>("whitelist");
  const [savedList, setSavedList] = useState<string | null>(null);
  const [listLoading, setListLoading] = useState(true);
  const [listSaving, setListSaving] = useState(false);
  const [listMessage, showListMessage] = useTransientText(2000);
  const [listError, setListError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    void run(commands.getDownstreamRulesStore(), inFooter("加载外部代理规则失败")).then((rules) => {
      if (!live) return;
      setListLoading(false);
      if (rules === undefined) {
        setListError("加载外部代理规则失败");
        return;
      }
      const mode = modeFromWire(rules.mode);
      const next: ListState = {
        mode,
        whitelist: (rules.whitelist ?? []).map(patternText).join("\n"),
        blacklist: (rules.blacklist ?? []).map(patternText).join("\n"),
      };
      setList(next);
      setSavedList(listFingerprint(next));
      if (mode !== "disabled") setLastActive(mode);
    });
    return () => {
      live = false;
    };
  }, []);

  const switchMode = async (mode: ListMode) => {
    const previous = list;
    const next = { ...list, mode };
    if (mode !== "disabled") setLastActive(mode);
    setList(next);
    setListSaving(true);
    const active: ListActive = mode === "whitelist" ? "whitelist" : "blacklist";
    const ok = await runOk(
      commands.updateDownstreamList(downstreamModeOf(mode, splitPatternList(next[active]))),
      inFooter("更新外部代理模式失败，请稍后重试。"),
    );
    setListSaving(false);
    if (!ok) {
      setList(previous);
      setListError("更新外部代理模式失败，请稍后重试。");
      return;
    }
    setListError(null);
    setSavedList(listFingerprint(next));
    showListMessage(`外部代理规则已切换至${MODE_NAMES[mode]}`);
  };
  const saveList = async () => {
    setListSaving(true);
    const active: ListActive = list.mode === "whitelist" ? "whitelist" : "blacklist";
    const ok = await runOk(
      commands.updateDownstreamList(downstreamModeOf(list.mode, splitPatternList(list[active]))),
      inFooter("保存失败，请稍后重试。"),
    );
    setListSaving(false);
    if (!ok) {
      setListError("保存失败，请稍后重试。");
      return;
    }
    setListError(null);
    setSavedList(listFingerprint(list));
    showListMessage("外部代理规则已保存");
  };

  const listEnabled = list.mode !== "disabled";
  const listActive: ListActive =
    list.mode === "whitelist" ? "whitelist" : list.mode === "blacklist" ? "blacklist" : lastActive;
  const entries = splitPatternList(list[listActive]);
  const listDirty = savedList !== null && listFingerprint(list) !== savedList;

  return (
    <Card className={enabled ? undefined : "rules-dimmed"}>
      <Flex justify="between" align="center" mb="2">
        <Flex direction="column">
          <Text size="2" weight="medium">
            外部代理规则
          </Text>
          <Text size="1" color="gray">
            支持允许名单/绕过名单，两者互斥。
          </Text>
        </Flex>
        <Switch
          checked={listEnabled}
          disabled={listLoading || listSaving || !enabled}
          aria-label="启用外部代理规则"
          onCheckedChange={(on) => void switchMode(on ? lastActive : "disabled")}
        />
      </Flex>
      {listEnabled && (
        <Flex direction="column" gap="2">
          <Tabs.Root value={listActive} onValueChange={(value) => void switchMode(value as ListActive)}>
            <Tabs.List>
              <Tabs.Trigger value="whitelist" disabled={listSaving}>
                允许名单模式
              </Tabs.Trigger>
              <Tabs.Trigger value="blacklist" disabled={listSaving}>
                绕过名单模式
              </Tabs.Trigger>
            </Tabs.List>
          </Tabs.Root>
          <Text size="1" color="gray">
            {listActive === "whitelist"
              ? "允许名单模式：只有列表中的域名会走外部代理，其它域名直连。"
              : "绕过名单模式：列表中的域名会跳过外部代理，其它域名走外部代理。"}
          </Text>
          <TextArea
            rows={6}
            aria-label="外部代理规则列表"
            placeholder={"*.example.com\n10.*.*.*"}
            value={list[listActive]}
            disabled={listSaving}
            onChange={(event) => setList({ ...list, [listActive]: event.target.value })}
          />
        </Flex>
      )}
      <Flex justify="between" align="center" mt="2">
        <Text size="1" color={listError ? "red" : listMessage ? "green" : "gray"} data-testid="downstream-list-footer">
          {listLoading
            ? "正在加载规则..."
            : listError
              ? listError
              : listMessage
                ? listMessage
                : entries.length > 0
                  ? `当前共 ${entries.length} 条规则。`
                  : listActive === "whitelist"
                    ? "未配置任何允许名单规则。"
                    : "未配置任何绕过名单规则。"}
        </Text>
        <Button size="1" disabled={!listDirty || listSaving || listLoading} onClick={() => void saveList()}>
          {listSaving ? "保存中..." : "保存规则"}
        </Button>
      </Flex>
    </Card>
  );
}
