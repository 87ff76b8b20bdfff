import { beforeEach, expect, test, vi } from "vitest";

let store: unknown = { mode: "Disabled" };
const calls: { cmd: string; args: Record<string, unknown> }[] = [];
let refuseUpdate = false;

vi.mock("../platform/transport", () => ({
  invoke: async (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    if (cmd === "get_bypass_rules_store") return store;
    if (cmd === "update_bypass_rules_store") {
      if (refuseUpdate) throw "";
      store = args.bypassStore;
      return null;
    }
    throw `unknown ${cmd}`;
  },
  Channel: class {},
  TransportError: class extends Error {},
  page: { token: null, label: "main", native: false },
}));

const toasts: string[] = [];
vi.mock("sonner", () => ({
  toast: {
    error: (text: string) => toasts.push(`error ${text}`),
    success: (text: string) => toasts.push(`success ${text}`),
  },
}));

const { addRowToBypass, bypassHostOf } = await import("./bypassOpener");

beforeEach(() => {
  store = { mode: "Disabled" };
  calls.length = 0;
  toasts.length = 0;
  refuseUpdate = false;
});

test.each([
  [{ request: { url: "https://API.Test:8443/a?b" }, domain: "other.test" }, "api.test"],
  [{ url: "x", domain: "Row.Test." }, "row.test"],
  [{ request: { url: "not a url" }, domain: "d.test:80" }, "d.test"],
  [{}, ""],
])("the host of %j is %j", (row, host) => {
  expect(bypassHostOf(row)).toBe(host);
});

test("a row without a host says so and calls nothing", async () => {
  expect(await addRowToBypass({}, "blacklist")).toBe(false);
  expect(toasts).toEqual(["error 无法解析域名"]);
  expect(calls).toEqual([]);
});

test("the host goes into the custom group, once, and the mode follows the list", async () => {
  expect(await addRowToBypass({ domain: "a.test" }, "blacklist")).toBe(true);
  expect(await addRowToBypass({ domain: "A.test" }, "blacklist")).toBe(true);
  expect(toasts).toEqual(["success 已添加到黑名单", "success 域名已存在，Bypass 模式切换为黑名单"]);
  expect(store).toMatchObject({
    mode: "Blacklist",
    blacklistGroups: [{ id: "custom", entries: [{ pattern: { Exact: "a.test" }, enabled: true }] }],
  });
});

test("a refused write shows the fixed text", async () => {
  refuseUpdate = true;
  expect(await addRowToBypass({ domain: "a.test" }, "whitelist")).toBe(false);
  expect(toasts).toEqual(["error 更新 Bypass 列表失败"]);
});
