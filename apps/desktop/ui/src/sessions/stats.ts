// The side lists' statistics: those counted over the loaded rows, and the
// backend's, re-keyed for display. Also the connection list's cap.
import { normalizeDomain, splitUrl } from "./domain";
import { MAX_CONNECTIONS_IN_MEMORY } from "./types";
import type { ProcessStatItem, SessionStatsState, StatItem } from "./types";
import type { ConnectionRow, SessionRow } from "../models/session";

export interface UrlParts {
  protocol: string;
  host: string;
  // With the query.
  path: string;
  // Only a port written in the URL.
  port: string;
}

// The URL parts of a row: its own protocol, domain and path first, the URL's
// otherwise.
export function parseUrlParts(row: Pick<SessionRow, "url" | "protocol" | "domain" | "path">): UrlParts {
  const parts = splitUrl(row.url);
  const own = (value: unknown): string => (typeof value === "string" ? value.trim() : "");
  return {
    protocol: own(row.protocol) || parts?.scheme || "",
    host: own(row.domain) || (parts ? normalizeDomain(parts.host) : ""),
    path: own(row.path) || (parts ? parts.pathname + parts.search : ""),
    port: parts && /^\d+$/.test(parts.port) ? parts.port : "",
  };
}

class Counter {
  private readonly counts = new Map<string, number>();
  add(value: string): void {
    if (value === "") return;
    this.counts.set(value, (this.counts.get(value) ?? 0) + 1);
  }
  items(): StatItem[] {
    return Array.from(this.counts, ([value, count]) => ({ value, label: value, count }));
  }
}

export type LocalStats = Pick<SessionStatsState, "colorsStats" | "urlProtocolStats" | "urlPathStats" | "urlPortStats">;

// The parts of the rows counted before: recounted every 300 ms while traffic
// flows, the loaded rows are mostly the same objects, and parsing each URL
// again took most of the count.
const partsOfRow = new WeakMap<SessionRow, UrlParts>();

function rowUrlParts(row: SessionRow): UrlParts {
  let parts = partsOfRow.get(row);
  if (parts === undefined) {
    parts = parseUrlParts(row);
    partsOfRow.set(row, parts);
  }
  return parts;
}

export function computeLoadedSessionStats(rows: readonly SessionRow[]): LocalStats {
  const colors = new Counter();
  const protocols = new Counter();
  const paths = new Counter();
  const ports = new Counter();
  for (const row of rows) {
    if (typeof row.colors === "string") colors.add(row.colors.trim());
    const parts = rowUrlParts(row);
    protocols.add(parts.protocol);
    paths.add(parts.path);
    ports.add(parts.port);
  }
  return {
    colorsStats: colors.items(),
    urlProtocolStats: protocols.items(),
    urlPathStats: paths.items(),
    urlPortStats: ports.items(),
  };
}

// The backend counts "example.test" and "example.test:443" apart; the side
// list shows one entry.
export function rekeyDomainStats(items: readonly StatItem[]): StatItem[] {
  const counts = new Map<string, number>();
  for (const item of items) {
    const key = normalizeDomain(String(item.value ?? ""));
    counts.set(key, (counts.get(key) ?? 0) + (Number(item.count) || 0));
  }
  return Array.from(counts, ([value, count]) => ({ value, label: value, count }));
}

// Process items with the icon the previous list or a loaded row knows for
// that process name.
export function withProcessIcons(
  items: readonly StatItem[],
  previous: readonly ProcessStatItem[],
  rows: readonly SessionRow[],
): ProcessStatItem[] {
  const icons = new Map<string, string>();
  for (const item of previous) if (item.iconPath) icons.set(item.value, item.iconPath);
  for (const row of rows) if (row.processName && row.processIconPath) icons.set(row.processName, row.processIconPath);
  return items.map((item) => {
    const iconPath = icons.get(item.value) ?? icons.get(item.label);
    return iconPath ? { ...item, iconPath } : { ...item };
  });
}

// At most 500 connections: every open one, then the most recently closed.
// More than 500 open ones keep the last 500 of them.
export function pruneConnections(list: readonly ConnectionRow[], limit = MAX_CONNECTIONS_IN_MEMORY): ConnectionRow[] {
  if (list.length <= limit) return list.slice();
  const open = list.filter((c) => c.closedAt === null || c.closedAt === undefined);
  if (open.length >= limit || open.length === list.length) {
    return (open.length === list.length ? list : open).slice(-limit);
  }
  const room = limit - open.length;
  const closed = list
    .map((c, index) => ({ c, index }))
    .filter(({ c }) => c.closedAt !== null && c.closedAt !== undefined)
    .sort((a, b) => (b.c.closedAt as number) - (a.c.closedAt as number))
    .slice(0, room);
  const keep = new Set<ConnectionRow>(open);
  for (const { c } of closed) keep.add(c);
  return list.filter((c) => keep.has(c));
}
