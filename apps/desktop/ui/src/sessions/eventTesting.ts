// Test helpers for the event mapping's tests: a connection with its process,
// a lookup over given rows and connections, and an event of a type.
import type { ProcessInfo } from "../platform/bindings";
import type { EventLookup } from "./eventMapping";
import type { ConnectionRow, SessionRow } from "../models/session";

export const process: ProcessInfo = {
  command: "/usr/bin/curl",
  pid: 42,
  user: "",
  fd: "",
  type: "",
  device: "",
  size_off: "",
  node: "",
  name: "curl",
  icon_path: "/i/curl.png",
};
export const conn: ConnectionRow = {
  id: "c1",
  clientIp: "127.0.0.1",
  clientPort: 5000,
  proxy_protocol: "http",
  state: "Active",
  createdAt: 1,
  closedAt: null,
  closeReason: null,
  clientProcessInfo: process,
  processIconPath: "/i/curl.png",
};

export function lookup(rows: SessionRow[] = [], connections: ConnectionRow[] = [conn]): EventLookup {
  return {
    row: (id) => rows.find((row) => row.id === id),
    connection: (id) => connections.find((c) => c.id === id),
  };
}

export const ev = (type: string, data: Record<string, unknown>) => ({ type, data });
