// A retry from a window that has not loaded the proxy's configuration yet
// still goes through the proxy, not through the default port.
import { afterEach, expect, test, vi } from "vitest";

import type { ProxyConfig } from "../platform/bindings";
import type { SessionRow } from "../models/session";

const sent = vi.hoisted(() => ({ proxies: [] as (string | null)[], configLoads: 0 }));

vi.mock("../platform/commands", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../platform/commands")>()),
  commands: {
    getConfig: async () => {
      sent.configLoads += 1;
      return { status: "ok", data: { host: "127.0.0.1", port: 29431, enabled: true } as ProxyConfig };
    },
    getProxyRunning: async () => ({ status: "ok", data: true }),
    getProxyPaused: async () => ({ status: "ok", data: false }),
    sendRequest: async (params: { proxy: string | null }) => {
      sent.proxies.push(params.proxy);
      return { status: "ok", data: { status: 200, headers: {}, body: "" } };
    },
  },
}));

const { retryRow } = await import("./rowRequests");
const { useProxyStore, initialProxyFields } = await import("../models/proxyStore");

afterEach(() => {
  useProxyStore.setState(initialProxyFields);
  sent.proxies = [];
  sent.configLoads = 0;
});

const row: SessionRow = {
  id: "s1",
  method: "get",
  url: "http://127.0.0.1:9/a",
  request: { method: "get", url: "http://127.0.0.1:9/a", headers: {}, body: [], bodyTruncated: false },
};

test("the first retry of a fresh window asks for the proxy's address first, later ones use what it knows", async () => {
  expect(await retryRow(row, "重试一次")).toMatchObject({ successCount: 1 });
  expect(sent.proxies).toEqual(["http://127.0.0.1:29431"]);
  expect(sent.configLoads).toBe(1);
  await retryRow(row, "重试一次");
  expect(sent.proxies).toEqual(["http://127.0.0.1:29431", "http://127.0.0.1:29431"]);
  expect(sent.configLoads).toBe(1);
});
