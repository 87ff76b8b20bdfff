import { beforeEach, describe, expect, test, vi } from "vitest";

const toasts: string[] = [];
vi.mock("sonner", () => ({
  toast: {
    success: (text: string) => toasts.push(`success ${text}`),
    // A failure's title, then the backend's text when it came as the detail.
    error: (text: string, options?: { description?: string }) =>
      toasts.push(options?.description === undefined ? `error ${text}` : `error ${text} | ${options.description}`),
    info: (text: string) => toasts.push(`info ${text}`),
  },
}));

const { FEEDBACK_URL, readAppAction, runAppAction } = await import("./appActions");
import type { AppActionServices } from "./appActions";
import type { LaunchResult, Result } from "../../platform/bindings";

const launchOk = (message: string | null): Result<LaunchResult, string> => ({
  status: "ok",
  data: { success: true, message, error: null, copyable: null, code: null, metadata: null },
});

let calls: string[];
let launchAnswer: Result<LaunchResult, string>;
let openUrlFails: boolean;
let theme: "light" | "dark";

function services(): AppActionServices {
  return {
    openSettings: async () => void calls.push("settings"),
    setTheme: async (value) => void calls.push(`theme ${value}`),
    resolvedTheme: () => theme,
    toggleProxy: async () => void calls.push("toggle"),
    proxyAddress: () => "127.0.0.1:8800",
    launchTerminal: async (env) => {
      calls.push(`terminal ${JSON.stringify(env)}`);
      return launchAnswer;
    },
    launchChrome: async (server) => {
      calls.push(`chrome ${server}`);
      return launchAnswer;
    },
    openUrl: async (url) => {
      calls.push(`url ${url}`);
      if (openUrlFails) throw new Error("blocked");
    },
    openToolWindow: async (toolId) => void calls.push(`tool ${toolId}`),
    closeToolDialog: () => void calls.push("close tool dialog"),
    openRootCaDownload: () => void calls.push("root ca dialog"),
  };
}

beforeEach(() => {
  calls = [];
  toasts.length = 0;
  launchAnswer = launchOk(null);
  openUrlFails = false;
  theme = "light";
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

const PROXY = "http://127.0.0.1:8800";

describe("the app actions", () => {
  test.each([
    [{ id: "open-settings" }, ["settings"]],
    [{ id: "set-theme-system" }, ["theme system"]],
    [{ id: "toggle-proxy" }, ["toggle"]],
    [
      { id: "launch-terminal-proxy" },
      [`terminal {"HTTP_PROXY":"${PROXY}","HTTPS_PROXY":"${PROXY}","http_proxy":"${PROXY}","https_proxy":"${PROXY}"}`],
    ],
    [{ id: "launch-chrome-new" }, ["chrome 127.0.0.1:8800"]],
    [{ id: "open-feedback" }, [`url ${FEEDBACK_URL}`]],
    [{ id: "open-tool-window", toolId: "json-preview" }, ["close tool dialog", "tool json-preview"]],
    // Without a known tool there is no window to open.
    [{ id: "open-tool-window", toolId: "nonsense" }, []],
    [{ id: "open-tool-window" }, []],
    [{ id: "open-root-ca-download" }, ["root ca dialog"]],
  ])("%j", async (payload, expected) => {
    const action = readAppAction(payload);
    expect(action).not.toBeNull();
    await runAppAction(action!, services());
    expect(calls).toEqual(expected);
    expect(toasts).toEqual([]);
  });

  test("the explicit theme toggle goes to the other theme of the one shown", async () => {
    await runAppAction({ id: "toggle-theme-explicit" }, services());
    theme = "dark";
    await runAppAction({ id: "toggle-theme-explicit" }, services());
    expect(calls).toEqual(["theme dark", "theme light"]);
  });

  test.each([null, "x", 5, {}, { id: "no-such-action" }, { id: 3 }])("%j is no action", (payload) => {
    expect(readAppAction(payload)).toBeNull();
  });

  test.each([
    ["launch-terminal-proxy", { status: "error", error: "" }, "error 打开终端失败"],
    ["launch-terminal-proxy", { status: "error", error: "no terminal here" }, "error 打开终端失败 | no terminal here"],
    ["launch-chrome-new", { status: "error", error: "  " }, "error 打开 Chrome 失败"],
    [
      "launch-chrome-new",
      {
        status: "ok",
        data: { success: false, message: null, error: "Chrome not found", copyable: null, code: null, metadata: null },
      },
      "error 打开 Chrome 失败 | Chrome not found",
    ],
    [
      "launch-chrome-new",
      {
        status: "ok",
        data: { success: false, message: null, error: null, copyable: null, code: null, metadata: null },
      },
      "error 打开 Chrome 失败",
    ],
    ["launch-chrome-new", launchOk("Chrome 已启动"), "success Chrome 已启动"],
  ] as const)("%s answered %j", async (id, answer, toast) => {
    launchAnswer = answer as Result<LaunchResult, string>;
    await runAppAction({ id }, services());
    expect(toasts).toEqual([toast]);
  });

  test("a feedback page that cannot open says so", async () => {
    openUrlFails = true;
    await runAppAction({ id: "open-feedback" }, services());
    expect(toasts).toEqual(["error 打开 Feedback 链接失败"]);
  });
});
