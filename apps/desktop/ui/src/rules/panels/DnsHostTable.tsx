// A table of host-to-address mappings: a row per host with its switch, its
// host and address edited in place (kept on Enter or leaving the field, put
// back on Escape or a refusal) and its delete button.
import { Flex, IconButton, Switch, Text, TextField } from "@radix-ui/themes";
import { ArrowRightIcon, TrashIcon } from "@radix-ui/react-icons";
import { useEffect, useState } from "react";

import type { DnsHostEntry } from "../dnsConfigs";
import { notify } from "../rulesStore";
import { renameKey } from "./panelModel";

export type Hosts = Record<string, DnsHostEntry>;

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

export function HostTable({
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
