import { describe, expect, test } from "vitest";

import {
  computeLoadedSessionStats,
  parseUrlParts,
  pruneConnections,
  rekeyDomainStats,
  withProcessIcons,
} from "./stats";
import type { ConnectionRow } from "../models/session";

describe("parseUrlParts", () => {
  test.each([
    [{ url: "https://a.test:8443/p?q=1" }, { protocol: "https", host: "a.test", path: "/p?q=1", port: "8443" }],
    [{ url: "http://a.test/p" }, { protocol: "http", host: "a.test", path: "/p", port: "" }],
    [
      { url: "http://a.test:80/p", protocol: "h2", domain: "own.test", path: "/own" },
      { protocol: "h2", host: "own.test", path: "/own", port: "80" },
    ],
    [{ url: "http://[::1]:9000/" }, { protocol: "http", host: "::1", path: "/", port: "9000" }],
    [
      { url: "a.test:443", protocol: "CONNECT" },
      { protocol: "CONNECT", host: "", path: "", port: "" },
    ],
    [{ url: "http://a.test:xyz/" }, { protocol: "http", host: "a.test", path: "/", port: "" }],
  ])("%j", (row, parts) => {
    expect(parseUrlParts(row)).toEqual(parts);
  });
});

test("local statistics count in first-seen order and skip blanks", () => {
  const stats = computeLoadedSessionStats([
    { id: "1", url: "https://a.test:8443/x", colors: "red" },
    { id: "2", url: "http://b.test/y", colors: " red " },
    { id: "3", url: "https://a.test:8443/x", colors: "  " },
    { id: "4", url: "example.test:443" },
  ]);
  expect(stats.colorsStats).toEqual([{ value: "red", label: "red", count: 2 }]);
  expect(stats.urlProtocolStats).toEqual([
    { value: "https", label: "https", count: 2 },
    { value: "http", label: "http", count: 1 },
  ]);
  expect(stats.urlPathStats).toEqual([
    { value: "/x", label: "/x", count: 2 },
    { value: "/y", label: "/y", count: 1 },
  ]);
  expect(stats.urlPortStats).toEqual([{ value: "8443", label: "8443", count: 2 }]);
});

test("domain statistics are summed per normalised domain", () => {
  expect(
    rekeyDomainStats([
      { value: "example.test", label: "example.test", count: 2 },
      { value: "example.test:443", label: "example.test:443", count: 3 },
      { value: "[::1]:8080", label: "[::1]:8080", count: 1 },
    ]),
  ).toEqual([
    { value: "example.test", label: "example.test", count: 5 },
    { value: "::1", label: "::1", count: 1 },
  ]);
});

test("process statistics get icons from the previous list and the loaded rows", () => {
  const items = [
    { value: "curl", label: "curl", count: 1 },
    { value: "wget", label: "wget", count: 2 },
    { value: "other", label: "other", count: 3 },
  ];
  const out = withProcessIcons(
    items,
    [{ value: "curl", label: "curl", count: 9, iconPath: "/old/curl.png" }],
    [{ id: "s", processName: "wget", processIconPath: "/i/wget.png" }],
  );
  expect(out).toEqual([
    { value: "curl", label: "curl", count: 1, iconPath: "/old/curl.png" },
    { value: "wget", label: "wget", count: 2, iconPath: "/i/wget.png" },
    { value: "other", label: "other", count: 3 },
  ]);
});

describe("pruneConnections", () => {
  const conn = (i: number, closedAt: number | null): ConnectionRow => ({
    id: `c${i}`,
    clientIp: "",
    proxy_protocol: "",
    state: "Active",
    createdAt: i,
    closedAt,
    closeReason: null,
  });

  test("501 connections, 10 open: the open ones and the 490 most recently closed stay", () => {
    // Closing times out of list order: the list is in acceptance order.
    const list = Array.from({ length: 501 }, (_, i) => conn(i, i < 10 ? null : 10000 + ((i * 37) % 491)));
    const kept = pruneConnections(list);
    expect(kept).toHaveLength(500);
    expect(kept.filter((c) => c.closedAt === null)).toHaveLength(10);
    const gone = list.filter((c) => !kept.includes(c));
    expect(gone.map((c) => c.closedAt)).toEqual([10000]);
    // The list order is kept.
    expect(kept.map((c) => c.createdAt)).toEqual([...kept.map((c) => c.createdAt)].sort((x, y) => x - y));
  });

  test("none closed: the last 500", () => {
    const list = Array.from({ length: 520 }, (_, i) => conn(i, null));
    expect(pruneConnections(list).map((c) => c.id)).toEqual(list.slice(20).map((c) => c.id));
  });

  test("more than 500 open ones: the last 500 of them, still at most 500", () => {
    const list = [...Array.from({ length: 510 }, (_, i) => conn(i, null)), conn(999, 5)];
    const kept = pruneConnections(list);
    expect(kept).toHaveLength(500);
    expect(kept.every((c) => c.closedAt === null)).toBe(true);
  });

  test("500 or fewer stay as they are", () => {
    const list = [conn(1, 1), conn(2, null)];
    expect(pruneConnections(list)).toEqual(list);
  });
});
