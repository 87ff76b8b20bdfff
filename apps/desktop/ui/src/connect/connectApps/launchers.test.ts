import { describe, expect, test, vi } from "vitest";

const calls = vi.hoisted(() => ({ token: null as string | null, launched: [] as unknown[] }));

vi.mock("../../platform/transport", async (importOriginal) => {
  const original = await importOriginal<typeof import("../../platform/transport")>();
  return {
    ...original,
    page: {
      get token() {
        return calls.token;
      },
      label: "main",
      native: false,
    },
  };
});

vi.mock("../../platform/commands", () => ({
  commands: {
    launchChrome: async (params: unknown) => (
      calls.launched.push(["chrome", params]),
      { status: "ok", data: { success: true } }
    ),
    launchEdge: async () => {
      throw new Error("socket closed");
    },
    launchTerminal: async (params: unknown) => (
      calls.launched.push(["terminal", params]),
      { status: "ok", data: { success: true } }
    ),
    runOnboardingCurl: async (params: unknown) => (
      calls.launched.push(["curl", params]),
      { status: "ok", data: { success: true } }
    ),
  },
}));

const launchers = await import("./launchers");
const { runConnectAppEntry, useConnectRunStore } = await import("./useConnectAppExecutor");

describe("outside the program", () => {
  test.each([
    ["Chrome", () => launchers.startChromeWithProxy({ port: 9000 }), "当前环境不支持启动 Chrome"],
    ["Edge", () => launchers.startEdgeWithProxy({ port: 9000 }), "当前环境不支持启动 Edge"],
    ["terminal", () => launchers.startTerminalWithProxy(9000), "当前环境不支持启动终端"],
    ["plain terminal", () => launchers.startPlainTerminal(), "当前环境不支持启动终端"],
    [
      "test request",
      () => launchers.runTestRequest({ port: 9000, url: "https://a.test/" }),
      "当前环境不支持直接执行测试请求",
    ],
  ])("%s gives its error and calls nothing", async (_name, call, text) => {
    calls.token = null;
    calls.launched = [];
    expect(await call()).toEqual({ status: "error", error: text });
    expect(calls.launched).toEqual([]);
  });
});

describe("inside the program", () => {
  test("the arguments of each launcher", async () => {
    calls.token = "t";
    calls.launched = [];
    await launchers.startChromeWithProxy({ port: 9000, url: "https://a.test/" });
    await launchers.startTerminalWithProxy(9000, "127.0.0.1");
    await launchers.startPlainTerminal();
    await launchers.runTestRequest({ port: 9000, url: "https://a.test/", timeoutSecs: 5 });
    const proxy = "http://127.0.0.1:9000";
    expect(calls.launched).toEqual([
      [
        "chrome",
        {
          profile: "Vantrel",
          proxy_server: "localhost:9000",
          mode: null,
          close_confirmed: null,
          url: "https://a.test/",
        },
      ],
      ["terminal", { env: { HTTP_PROXY: proxy, HTTPS_PROXY: proxy, http_proxy: proxy, https_proxy: proxy } }],
      ["terminal", { env: {} }],
      ["curl", { host: "localhost", port: 9000, url: "https://a.test/", timeout_secs: 5 }],
    ]);
  });

  test("a call that throws becomes an error record", async () => {
    calls.token = "t";
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await launchers.startEdgeWithProxy({ port: 9000 })).toEqual({ status: "error", error: "socket closed" });
    error.mockRestore();
  });
});

test("one entry runs at a time, and the mark clears after a failure", async () => {
  let release: () => void = () => {};
  const gate = new Promise<void>((resolve) => (release = resolve));
  const seen: string[] = [];
  const services = {
    runningPort: () => 9000,
    startProxy: async () => 9000,
    launchers: {
      launchDocker: async () => {
        await gate;
        return { status: "error", error: "Docker 配置失败" } as const;
      },
    },
    confirm: async () => false,
    chooseFile: async () => null,
    success: (text: string) => seen.push(text),
    info: (text: string) => seen.push(text),
    error: (text: string) => seen.push(text),
    openDoc: () => {},
    platform: "linux",
  } as unknown as Parameters<typeof runConnectAppEntry>[1];
  const first = runConnectAppEntry("docker", services);
  expect(useConnectRunStore.getState().running).toBe("docker");
  await runConnectAppEntry("android", services);
  expect(seen).toEqual([]);
  release();
  await first;
  expect(seen).toEqual(["Docker 配置失败"]);
  expect(useConnectRunStore.getState().running).toBeNull();
});
