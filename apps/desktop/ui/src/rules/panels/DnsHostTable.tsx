// A table of host-to-address mappings: a row per host with its switch, its
// host and address edited in place (kept on Enter or leaving the field, put
// back on Escape or a refusal) and its delete button. A row keeps its place
// and its typing through a rename; a new row starts without an address and
// is stored only once it has one.
import { Flex, IconButton, Switch, Text, TextField } from "@radix-ui/themes";
import { ArrowRightIcon, TrashIcon } from "@radix-ui/react-icons";
import { useEffect, useImperativeHandle, useRef, useState } from "react";

import type { DnsHostEntry } from "../dnsConfigs";
import { notify } from "../rulesStore";
import { nextHostName, renameKey } from "./panelModel";
import { ownsEscape } from "../../ui/DialogFrame";

export type Hosts = Record<string, DnsHostEntry>;

interface Row {
  id: string;
  host: string;
  entry: DnsHostEntry;
  // Not stored yet: it waits for its address.
  pending: boolean;
}

interface Pending {
  id: string;
  host: string;
  enabled: boolean;
}

let lastRowId = 0;
const rowId = () => `host-row-${++lastRowId}`;

function HostRow({
  row,
  onCommit,
  onToggle,
  onDelete,
}: {
  row: Row;
  onCommit: (host: string, ip: string) => Promise<boolean>;
  onToggle: (enabled: boolean) => void;
  onDelete: () => void;
}) {
  const { host, entry, pending } = row;
  const [draftHost, setDraftHost] = useState(host);
  const [draftIp, setDraftIp] = useState(entry.ip);
  useEffect(() => setDraftHost(host), [host]);
  useEffect(() => setDraftIp(entry.ip), [entry.ip]);
  const changed = draftHost !== host || draftIp !== entry.ip;
  const revert = () => {
    setDraftHost(host);
    setDraftIp(entry.ip);
  };
  const commit = async () => {
    const nextHost = draftHost.trim();
    const nextIp = draftIp.trim();
    // A new row keeps what was typed until its address comes.
    if (pending && nextIp === "") return;
    if (nextHost === "" || nextIp === "") return revert();
    if (!pending && nextHost === host && nextIp === entry.ip) return;
    if (!(await onCommit(nextHost, nextIp)) && !pending) revert();
  };
  const keys = (event: React.KeyboardEvent) => {
    if (event.key === "Enter") void commit();
    if (event.key === "Escape") revert();
  };
  return (
    <Flex direction="column" data-testid="dns-host-row" data-row-id={row.id}>
      <Flex align="center" gap="2" className="dns-host-row">
        <Switch size="1" checked={entry.enabled} aria-label={`启用 ${host}`} onCheckedChange={onToggle} />
        <TextField.Root
          size="1"
          style={{ flex: 1 }}
          aria-label="域名"
          value={draftHost}
          {...ownsEscape(changed)}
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
          {...ownsEscape(changed)}
          onChange={(e) => setDraftIp(e.target.value)}
          onBlur={() => void commit()}
          onKeyDown={keys}
        />
        <IconButton
          size="1"
          variant="ghost"
          color="red"
          aria-label="删除"
          className="dns-host-delete"
          onClick={onDelete}
        >
          <TrashIcon />
        </IconButton>
      </Flex>
      {pending && (
        <Text size="1" color="orange" className="dns-host-pending">
          填写 IP 地址后生效
        </Text>
      )}
    </Flex>
  );
}

export interface HostTableHandle {
  // Starts a new row named after `prefix`, its address field focused.
  add: (prefix: string) => void;
}

export function HostTable({
  hosts,
  empty,
  added,
  handle,
  onChange,
}: {
  hosts: Hosts;
  empty: React.ReactNode;
  // The text shown once a new row is stored.
  added: string;
  handle: React.Ref<HostTableHandle>;
  onChange: (hosts: Hosts, success: string) => Promise<boolean>;
}) {
  // Each stored host's row, so that a rename keeps the row (and its focus).
  const ids = useRef(new Map<string, string>());
  const [pending, setPending] = useState<Pending[]>([]);
  const [focusId, setFocusId] = useState<string | null>(null);
  const table = useRef<HTMLDivElement>(null);

  const idOf = (host: string) => {
    let id = ids.current.get(host);
    if (id === undefined) {
      id = rowId();
      ids.current.set(host, id);
    }
    return id;
  };

  useImperativeHandle(
    handle,
    () => ({
      add: (prefix) => {
        const taken: Hosts = { ...hosts };
        for (const row of pending) taken[row.host] = { ip: "", enabled: true };
        const row = { id: rowId(), host: nextHostName(taken, prefix), enabled: true };
        setPending((list) => [...list, row]);
        setFocusId(row.id);
      },
    }),
    [hosts, pending],
  );

  useEffect(() => {
    if (focusId === null) return;
    table.current?.querySelector<HTMLInputElement>(`[data-row-id="${focusId}"] input[aria-label="IP 地址"]`)?.focus();
    setFocusId(null);
  }, [focusId]);

  const stored: Row[] = Object.keys(hosts).map((host) => ({
    id: idOf(host),
    host,
    entry: hosts[host]!,
    pending: false,
  }));
  // A new row that was just stored shows once, as stored.
  const storedIds = new Set(stored.map((row) => row.id));
  const rows: Row[] = [
    ...stored,
    ...pending
      .filter((row) => !storedIds.has(row.id))
      .map((row) => ({ id: row.id, host: row.host, entry: { ip: "", enabled: row.enabled }, pending: true })),
  ];
  if (rows.length === 0) return <>{empty}</>;

  const commitStored = async (row: Row, nextHost: string, ip: string) => {
    if (nextHost !== row.host && nextHost in hosts) {
      notify.error("域名已存在");
      return false;
    }
    const renamed = nextHost === row.host ? { ...hosts } : renameKey(hosts, row.host, nextHost);
    renamed[nextHost] = { ...row.entry, ip };
    if (nextHost !== row.host) ids.current.set(nextHost, row.id);
    const ok = await onChange(renamed, "已更新 Host");
    if (!ok && nextHost !== row.host) ids.current.delete(nextHost);
    return ok;
  };
  const commitPending = async (row: Row, nextHost: string, ip: string) => {
    if (nextHost in hosts) {
      notify.error("域名已存在");
      return false;
    }
    ids.current.set(nextHost, row.id);
    const ok = await onChange({ ...hosts, [nextHost]: { ip, enabled: row.entry.enabled } }, added);
    if (ok) setPending((list) => list.filter((item) => item.id !== row.id));
    else ids.current.delete(nextHost);
    return ok;
  };

  return (
    <Flex direction="column" gap="1" ref={table}>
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
      {rows.map((row) => (
        <HostRow
          key={row.id}
          row={row}
          onToggle={(enabled) => {
            if (row.pending) {
              setPending((list) => list.map((item) => (item.id === row.id ? { ...item, enabled } : item)));
              return;
            }
            void onChange({ ...hosts, [row.host]: { ...row.entry, enabled } }, enabled ? "已启用 Host" : "已停用 Host");
          }}
          onDelete={() => {
            if (row.pending) {
              setPending((list) => list.filter((item) => item.id !== row.id));
              return;
            }
            const next = { ...hosts };
            delete next[row.host];
            void onChange(next, "__delete__");
          }}
          onCommit={(nextHost, ip) =>
            row.pending ? commitPending(row, nextHost, ip) : commitStored(row, nextHost, ip)
          }
        />
      ))}
    </Flex>
  );
}
