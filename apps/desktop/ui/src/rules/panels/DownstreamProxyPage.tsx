import { Button, Card, Flex, Switch, Tabs, Text, TextArea, TextField } from "@radix-ui/themes";
import { useEffect, useRef, useState } from "react";

import type { DownstreamConfig, ProxyConfig } from "../../platform/bindings";
import { commands } from "../../platform/commands";
import { emit } from "../../platform/events";
import { PROXY_CONFIG_UPDATED, useProxyStore } from "../../models/proxyStore";
import { notify } from "../rulesStore";
import {
  checkUpstreamPort,
  defaultUpstreamForm,
  downstreamModeOf,
  modeFromWire,
  patternText,
  splitPatternList,
  upstreamConfigOf,
  upstreamFormFrom,
} from "./panelModel";
import type { ListMode, UpstreamForm } from "./panelModel";
import { useTransientText } from "./useTransientText";

type Busy = "switch" | "fields" | "dns" | null;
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

// The upstream proxy the proxy chains through, and which hosts use it.
export function DownstreamProxyPage() {
  const [form, setForm] = useState<UpstreamForm>(defaultUpstreamForm());
  const loadedRef = useRef<DownstreamConfig | null>(null);
  const configRef = useRef<ProxyConfig | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [list, setList] = useState<ListState>({ mode: "disabled", whitelist: "", blacklist: "" });
  const [lastActive, setLastActive] = useState<ListActive>("whitelist");
  const [savedList, setSavedList] = useState<string | null>(null);
  const [listLoading, setListLoading] = useState(true);
  const [listSaving, setListSaving] = useState(false);
  const [listMessage, showListMessage] = useTransientText(2000);
  const [listError, setListError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    void Promise.all([commands.getConfig(), commands.getDownstreamRulesStore()]).then(([config, rules]) => {
      if (!live) return;
      if (config.status === "ok") {
        configRef.current = config.data;
        loadedRef.current = config.data.downstream_proxy ?? null;
        setForm(upstreamFormFrom(loadedRef.current));
      } else notify.error("加载配置失败");
      setListLoading(false);
      if (rules.status === "ok") {
        const mode = modeFromWire(rules.data.mode);
        const next: ListState = {
          mode,
          whitelist: (rules.data.whitelist ?? []).map(patternText).join("\n"),
          blacklist: (rules.data.blacklist ?? []).map(patternText).join("\n"),
        };
        setList(next);
        setSavedList(listFingerprint(next));
        if (mode !== "disabled") setLastActive(mode);
      } else setListError("加载外部代理规则失败");
    });
    return () => {
      live = false;
    };
  }, []);

  // Saves the form; a failure puts back what was loaded last.
  const saveForm = async (next: UpstreamForm, started: Exclude<Busy, null>, success: string | null) => {
    setForm(next);
    setBusy(started);
    try {
      const config = upstreamConfigOf(next);
      const result = await commands.updateUpstream(config);
      if (result.status === "error") {
        notify.error(result.error || "应用外部代理失败");
        setForm(upstreamFormFrom(loadedRef.current));
        return false;
      }
      loadedRef.current = config;
      const base = configRef.current ?? useProxyStore.getState().proxyConfig;
      if (base) {
        const updated: ProxyConfig = { ...base, downstream_proxy: config };
        configRef.current = updated;
        useProxyStore.setState({ proxyConfig: updated });
        emit(PROXY_CONFIG_UPDATED, updated).catch((error: unknown) =>
          console.error("Failed to announce the configuration:", error),
        );
      }
      if (success) notify.success(success);
      return true;
    } catch (error) {
      console.error("保存外部代理设置失败", error);
      notify.error("保存外部代理设置失败");
      setForm(upstreamFormFrom(loadedRef.current));
      return false;
    } finally {
      setBusy(null);
    }
  };

  const savePort = () => {
    const loadedPort = String(loadedRef.current?.port ?? defaultUpstreamForm().port);
    if (form.port.trim() === loadedPort) return;
    const refusal = checkUpstreamPort(form.port);
    if (refusal !== null) {
      notify.error(refusal);
      return;
    }
    void saveForm({ ...form, port: form.port.trim() }, "fields", "外部代理端口已更新");
  };
  const saveField = (key: "host" | "username" | "password") => {
    const value = key === "host" ? form.host.trim() : form[key];
    const loaded = upstreamFormFrom(loadedRef.current)[key];
    if (value === loaded) return;
    void saveForm({ ...form, [key]: value }, "fields", null);
  };

  const switchListMode = async (mode: ListMode) => {
    const previous = list;
    const next = { ...list, mode };
    if (mode !== "disabled") setLastActive(mode);
    setList(next);
    setListSaving(true);
    const active: ListActive = mode === "whitelist" ? "whitelist" : "blacklist";
    const result = await commands.updateDownstreamList(downstreamModeOf(mode, splitPatternList(next[active])));
    setListSaving(false);
    if (result.status === "error") {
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
    const result = await commands.updateDownstreamList(downstreamModeOf(list.mode, splitPatternList(list[active])));
    setListSaving(false);
    if (result.status === "error") {
      setListError("保存失败，请稍后重试。");
      return;
    }
    setListError(null);
    setSavedList(listFingerprint(list));
    showListMessage("外部代理规则已保存");
  };

  const enabled = form.enabled;
  const listEnabled = list.mode !== "disabled";
  const listActive: ListActive =
    list.mode === "whitelist" ? "whitelist" : list.mode === "blacklist" ? "blacklist" : lastActive;
  const entries = splitPatternList(list[listActive]);
  const listDirty = savedList !== null && listFingerprint(list) !== savedList;

  return (
    <Flex direction="column" gap="3" className="rules-panel" data-testid="downstream-panel">
      <Card>
        <Flex justify="between" align="center">
          <Flex direction="column">
            <Text size="3" weight="bold">
              设置外部代理
            </Text>
            <Text size="1" color="gray">
              Vantrel 的请求将通过此代理转发
            </Text>
          </Flex>
          <Switch
            checked={enabled}
            disabled={busy === "switch"}
            aria-label="启用外部代理"
            onCheckedChange={(on) =>
              void saveForm({ ...form, enabled: on }, "switch", on ? "已开启外部代理" : "已关闭外部代理")
            }
          />
        </Flex>
        {enabled && (
          <Flex direction="column" gap="2" mt="3">
            <Tabs.Root
              value={form.mode}
              onValueChange={(value) => void saveForm({ ...form, mode: value as UpstreamForm["mode"] }, "fields", null)}
            >
              <Tabs.List>
                <Tabs.Trigger value="http" disabled={busy === "fields"}>
                  HTTP
                </Tabs.Trigger>
                <Tabs.Trigger value="socks5" disabled={busy === "fields"}>
                  SOCKS5
                </Tabs.Trigger>
              </Tabs.List>
            </Tabs.Root>
            <Flex gap="2">
              <label style={{ flex: 2 }}>
                <Text size="1">代理主机</Text>
                <TextField.Root
                  placeholder="127.0.0.1"
                  value={form.host}
                  disabled={busy === "fields"}
                  onChange={(event) => setForm({ ...form, host: event.target.value })}
                  onBlur={() => saveField("host")}
                />
              </label>
              <label style={{ flex: 1 }}>
                <Text size="1">端口</Text>
                <TextField.Root
                  placeholder="7890"
                  value={form.port}
                  inputMode="numeric"
                  disabled={busy === "fields"}
                  onChange={(event) => setForm({ ...form, port: event.target.value })}
                  onBlur={savePort}
                  onKeyDown={(event) => event.key === "Enter" && savePort()}
                />
              </label>
            </Flex>
            <Flex gap="2">
              <label style={{ flex: 1 }}>
                <Text size="1">用户名（可选）</Text>
                <TextField.Root
                  value={form.username}
                  disabled={busy === "fields"}
                  onChange={(event) => setForm({ ...form, username: event.target.value })}
                  onBlur={() => saveField("username")}
                />
              </label>
              <label style={{ flex: 1 }}>
                <Text size="1">密码（可选）</Text>
                <TextField.Root
                  type="password"
                  value={form.password}
                  disabled={busy === "fields"}
                  onChange={(event) => setForm({ ...form, password: event.target.value })}
                  onBlur={() => saveField("password")}
                />
              </label>
            </Flex>
          </Flex>
        )}
      </Card>

      <Card className={enabled ? undefined : "rules-dimmed"}>
        <Flex justify="between" align="center">
          <Flex direction="column">
            <Text size="2" weight="medium">
              强制使用外部代理接管 DNS 解析
            </Text>
            <Text size="1" color="gray">
              开启后将跳过本地 DNS 解析与 DNS 配置命中规则，全部交给外部代理处理。
            </Text>
          </Flex>
          <Switch
            checked={form.forceDownstreamDns}
            disabled={busy === "dns" || !enabled}
            aria-label="强制使用外部代理接管 DNS 解析"
            onCheckedChange={(on) =>
              void saveForm(
                { ...form, forceDownstreamDns: on },
                "dns",
                on ? "已启用外部代理 DNS 接管" : "已关闭外部代理 DNS 接管",
              )
            }
          />
        </Flex>
      </Card>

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
            onCheckedChange={(on) => void switchListMode(on ? lastActive : "disabled")}
          />
        </Flex>
        {listEnabled && (
          <Flex direction="column" gap="2">
            <Tabs.Root value={listActive} onValueChange={(value) => void switchListMode(value as ListActive)}>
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
          <Text
            size="1"
            color={listError ? "red" : listMessage ? "green" : "gray"}
            data-testid="downstream-list-footer"
          >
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
    </Flex>
  );
}
