import {
  AlertDialog,
  Badge,
  Button,
  Callout,
  Card,
  DropdownMenu,
  Flex,
  IconButton,
  Switch,
  Text,
  TextField,
} from "@radix-ui/themes";
import { ArrowRightIcon, DotsHorizontalIcon, InfoCircledIcon, PlusIcon, TrashIcon } from "@radix-ui/react-icons";
import { useEffect, useState } from "react";

import { commands } from "../../platform/commands";
import type { DnsHostEntry, NormalizedDnsConfigs } from "../dnsConfigs";
import { notify, useRulesStore } from "../rulesStore";
import { copyEnvironmentName, nextEnvironmentName, nextHostName, removeEnvironment, renameKey } from "./panelModel";
import { ConfirmActions } from "../../ui/ConfirmActions";

type Hosts = Record<string, DnsHostEntry>;

// Saves through the store and says so only once the backend has it.
async function saveAndSay(next: NormalizedDnsConfigs, success: string): Promise<boolean> {
  const ok = await useRulesStore.getState().saveDnsConfigs(next);
  if (ok) notify.success(success);
  return ok;
}

function HostRow({
  host,
  entry,
  onCommit,
  onToggle,
  onDelete,
}: {
  host: string;
  entry: DnsHostEntry;
  onCommit: (host: string, ip: string) => Promise<boolean>;
  onToggle: (enabled: boolean) => void;
  onDelete: () => void;
}) {
  const [draftHost, setDraftHost] = useState(host);
  const [draftIp, setDraftIp] = useState(entry.ip);
  useEffect(() => setDraftHost(host), [host]);
  useEffect(() => setDraftIp(entry.ip), [entry.ip]);
  const revert = () => {
    setDraftHost(host);
    setDraftIp(entry.ip);
  };
  const commit = async () => {
    const nextHost = draftHost.trim();
    const nextIp = draftIp.trim();
    if (nextHost === "" || nextIp === "") return revert();
    if (nextHost === host && nextIp === entry.ip) return;
    if (!(await onCommit(nextHost, nextIp))) revert();
  };
  const keys = (event: React.KeyboardEvent) => {
    if (event.key === "Enter") void commit();
    if (event.key === "Escape") revert();
  };
  return (
    <Flex align="center" gap="2" className="dns-host-row" data-testid="dns-host-row">
      <Switch size="1" checked={entry.enabled} aria-label={`启用 ${host}`} onCheckedChange={onToggle} />
      <TextField.Root
        size="1"
        style={{ flex: 1 }}
        aria-label="域名"
        value={draftHost}
        onChange={(e) => setDraftHost(e.target.value)}
        onBlur={() => void commit()}
        onKeyDown={keys}
      />
      <ArrowRightIcon />
      <TextField.Root
        size="1"
        style={{ width: 160 }}
        aria-label="IP 地址"
        placeholder="127.0.0.1"
        value={draftIp}
        onChange={(e) => setDraftIp(e.target.value)}
        onBlur={() => void commit()}
        onKeyDown={keys}
      />
      <IconButton size="1" variant="ghost" color="red" aria-label="删除" className="dns-host-delete" onClick={onDelete}>
        <TrashIcon />
      </IconButton>
    </Flex>
  );
}

function HostTable({
  hosts,
  empty,
  onChange,
}: {
  hosts: Hosts;
  empty: React.ReactNode;
  onChange: (hosts: Hosts, success: string) => Promise<boolean>;
}) {
  const names = Object.keys(hosts);
  if (names.length === 0) return <>{empty}</>;
  return (
    <Flex direction="column" gap="1">
      <Flex gap="2" className="dns-host-head">
        <Text size="1" color="gray" style={{ width: 40 }}>
          启用
        </Text>
        <Text size="1" color="gray" style={{ flex: 1 }}>
          域名
        </Text>
        <Text size="1" color="gray" style={{ width: 196 }}>
          IP 地址
        </Text>
      </Flex>
      {names.map((host) => (
        <HostRow
          key={host}
          host={host}
          entry={hosts[host]!}
          onToggle={(enabled) =>
            void onChange({ ...hosts, [host]: { ...hosts[host]!, enabled } }, enabled ? "已启用 Host" : "已停用 Host")
          }
          onDelete={() => {
            const next = { ...hosts };
            delete next[host];
            void onChange(next, "__delete__");
          }}
          onCommit={async (nextHost, ip) => {
            if (nextHost !== host && nextHost in hosts) {
              notify.error("域名已存在");
              return false;
            }
            const renamed = nextHost === host ? { ...hosts } : renameKey(hosts, host, nextHost);
            renamed[nextHost] = { ...hosts[host]!, ip };
            return onChange(renamed, "已更新 Host");
          }}
        />
      ))}
    </Flex>
  );
}

// Host-to-address mappings per environment and for all of them.
export function DnsConfigPage() {
  const configs = useRulesStore((state) => state.dnsConfigs);
  const [selected, setSelected] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<{ name: string; text: string } | null>(null);
  const [pendingDelete, setPendingDelete] = useState<string | null>(null);
  const [takeover, setTakeover] = useState(false);

  useEffect(() => {
    void useRulesStore.getState().loadDnsConfigs();
    void commands.getConfig().then((result) => {
      if (result.status === "ok") {
        const proxy = result.data.downstream_proxy;
        setTakeover(Boolean(proxy?.enabled && proxy.force_downstream_dns));
      }
    });
  }, []);

  const names = Object.keys(configs.environments);
  const current =
    selected !== null && selected in configs.environments
      ? selected
      : configs.defaultEnvironment in configs.environments
        ? configs.defaultEnvironment
        : (names[0] ?? "prod");
  const hosts = configs.environments[current]?.hosts ?? {};

  const save = (next: NormalizedDnsConfigs, success: string) => saveAndSay(next, success);
  const setEnvHosts = (next: Hosts, success: string) =>
    save(
      { ...configs, environments: { ...configs.environments, [current]: { hosts: next } } },
      success === "__delete__" ? "已删除 Host" : success,
    );
  const setGlobalHosts = (next: Hosts, success: string) =>
    save({ ...configs, globalHosts: next }, success === "__delete__" ? "已删除全局 Host" : success);

  const addEnvironment = async () => {
    const name = nextEnvironmentName(configs);
    if (
      await save(
        { ...configs, environments: { ...configs.environments, [name]: { hosts: {} } } },
        `已创建环境 "${name}"`,
      )
    )
      setSelected(name);
  };
  const copyEnvironment = async (name: string) => {
    const copy = copyEnvironmentName(configs, name);
    const source = configs.environments[name]?.hosts ?? {};
    const next = { ...configs, environments: { ...configs.environments, [copy]: { hosts: structuredClone(source) } } };
    if (await save(next, `已复制环境 "${name}" 为 "${copy}"`)) setSelected(copy);
  };
  const commitRename = async () => {
    if (!renaming) return;
    const to = renaming.text.trim();
    const from = renaming.name;
    setRenaming(null);
    if (to === "" || to === from) return;
    if (to in configs.environments) {
      notify.error("环境名称已存在");
      return;
    }
    const next = {
      ...configs,
      environments: renameKey(configs.environments, from, to),
      defaultEnvironment: configs.defaultEnvironment === from ? to : configs.defaultEnvironment,
    };
    if ((await save(next, `环境已重命名为 "${to}"`)) && current === from) setSelected(to);
  };
  const askDelete = (name: string) => {
    if (names.length <= 1) {
      notify.error("无法删除", "至少需要保留一个环境");
      return;
    }
    setPendingDelete(name);
  };
  const confirmDelete = async () => {
    const name = pendingDelete;
    setPendingDelete(null);
    if (name === null) return;
    if ((await save(removeEnvironment(configs, name), `已删除环境 "${name}"`)) && current === name) setSelected(null);
  };

  return (
    <Flex direction="column" gap="3" className="rules-panel" data-testid="dns-panel">
      <Flex direction="column">
        <Text size="4" weight="bold">
          DNS 配置
        </Text>
        <Text size="2" color="gray">
          管理 Hosts 映射和环境配置
        </Text>
      </Flex>
      {takeover && (
        <Callout.Root color="orange">
          <Callout.Icon>
            <InfoCircledIcon />
          </Callout.Icon>
          <Callout.Text>
            <strong>外部代理 DNS 接管已开启</strong> 当前 DNS 配置不会生效，域名解析将交由外部代理处理。
          </Callout.Text>
        </Callout.Root>
      )}
      <Flex gap="3" align="start">
        <Card style={{ width: 260, flex: "none" }}>
          <Flex justify="between" align="center" mb="2">
            <Text size="2" weight="medium">{`环境配置 (${names.length})`}</Text>
            <Button size="1" variant="soft" onClick={() => void addEnvironment()}>
              <PlusIcon />
              添加环境
            </Button>
          </Flex>
          <Flex direction="column" gap="1">
            {names.map((name) => {
              const isDefault = name === configs.defaultEnvironment;
              return (
                <Flex
                  key={name}
                  align="center"
                  gap="2"
                  className={name === current ? "dns-env selected" : "dns-env"}
                  data-testid="dns-env"
                  onClick={() => setSelected(name)}
                >
                  <Flex direction="column" style={{ flex: 1, minWidth: 0 }}>
                    {renaming?.name === name ? (
                      <TextField.Root
                        size="1"
                        autoFocus
                        aria-label="环境名称"
                        value={renaming.text}
                        onChange={(e) => setRenaming({ name, text: e.target.value })}
                        onBlur={() => void commitRename()}
                        onKeyDown={(e) => {
                          if (e.key === "Enter") void commitRename();
                          if (e.key === "Escape") setRenaming(null);
                        }}
                      />
                    ) : (
                      <Text size="2" truncate>
                        {name}
                      </Text>
                    )}
                    <Text
                      size="1"
                      color="gray"
                    >{`${Object.keys(configs.environments[name]?.hosts ?? {}).length} 条映射`}</Text>
                  </Flex>
                  {isDefault ? (
                    <Badge size="1">当前环境</Badge>
                  ) : (
                    <Button
                      size="1"
                      variant="ghost"
                      className="dns-env-make-default"
                      onClick={(e) => {
                        e.stopPropagation();
                        void save({ ...configs, defaultEnvironment: name }, `已将 "${name}" 设为当前环境`);
                      }}
                    >
                      设为当前
                    </Button>
                  )}
                  <DropdownMenu.Root>
                    <DropdownMenu.Trigger onClick={(e) => e.stopPropagation()}>
                      <IconButton size="1" variant="ghost" color="gray" aria-label={`${name} 操作`}>
                        <DotsHorizontalIcon />
                      </IconButton>
                    </DropdownMenu.Trigger>
                    <DropdownMenu.Content>
                      <DropdownMenu.Item onSelect={() => void copyEnvironment(name)}>复制环境</DropdownMenu.Item>
                      <DropdownMenu.Item onSelect={() => setRenaming({ name, text: name })}>重命名</DropdownMenu.Item>
                      <DropdownMenu.Item color="red" onSelect={() => askDelete(name)}>
                        删除
                      </DropdownMenu.Item>
                    </DropdownMenu.Content>
                  </DropdownMenu.Root>
                </Flex>
              );
            })}
          </Flex>
        </Card>
        <Flex direction="column" gap="3" style={{ flex: 1, minWidth: 0 }}>
          <Card>
            <Flex justify="between" align="center" mb="2">
              <Flex align="center" gap="2">
                <Text size="2" weight="medium">
                  {current}
                </Text>
                {current === configs.defaultEnvironment && <Badge size="1">当前环境</Badge>}
                <Text size="1" color="gray">{`${Object.keys(hosts).length} 条 Host`}</Text>
              </Flex>
              <Button
                size="1"
                variant="soft"
                onClick={() => {
                  const name = nextHostName(hosts, "new-domain-");
                  void setEnvHosts({ ...hosts, [name]: { ip: "127.0.0.1", enabled: true } }, "已添加新 Host");
                }}
              >
                <PlusIcon />
                添加 Host
              </Button>
            </Flex>
            <HostTable
              hosts={hosts}
              onChange={setEnvHosts}
              empty={
                <Flex direction="column" align="center" p="3">
                  <Text size="2">暂无 Host 配置</Text>
                  <Text size="1" color="gray">
                    支持精确域名和通配符（如 *.example.com）
                  </Text>
                </Flex>
              }
            />
          </Card>
          <Card>
            <Flex justify="between" align="center" mb="2">
              <Flex direction="column">
                <Text size="2" weight="medium">
                  全局 Hosts
                </Text>
                <Text size="1" color="gray">
                  在所有环境中生效，优先级低于环境配置
                </Text>
              </Flex>
              <Flex align="center" gap="2">
                <Text size="1" color="gray">{`${Object.keys(configs.globalHosts).length} 条 Host`}</Text>
                <Button
                  size="1"
                  variant="soft"
                  onClick={() => {
                    const name = nextHostName(configs.globalHosts, "global-");
                    void setGlobalHosts(
                      { ...configs.globalHosts, [name]: { ip: "1.1.1.1", enabled: true } },
                      "已添加全局 Host",
                    );
                  }}
                >
                  <PlusIcon />
                  添加 Host
                </Button>
              </Flex>
            </Flex>
            <HostTable
              hosts={configs.globalHosts}
              onChange={setGlobalHosts}
              empty={
                <Flex justify="center" p="3">
                  <Text size="2">暂无全局 Host 配置</Text>
                </Flex>
              }
            />
          </Card>
        </Flex>
      </Flex>
      <AlertDialog.Root open={pendingDelete !== null} onOpenChange={(open) => !open && setPendingDelete(null)}>
        <AlertDialog.Content maxWidth="440px">
          <AlertDialog.Title>删除环境</AlertDialog.Title>
          <AlertDialog.Description size="2">{`确定要删除环境 "${pendingDelete ?? ""}" 吗？此操作将删除该环境下的所有 Host 配置，且无法撤销。`}</AlertDialog.Description>
          <ConfirmActions label="删除" onConfirm={() => void confirmDelete()} />
        </AlertDialog.Content>
      </AlertDialog.Root>
    </Flex>
  );
}
