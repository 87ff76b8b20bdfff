// The small launcher calls other screens use (toolbar, tray actions, the
// first-run setup, the palette): a browser, a terminal or one test request
// through the proxy. Each resolves to the command's result record; a page
// without a working connection to the program gets an error record instead.
import type { LaunchResult, Result } from "../../platform/bindings";
import { commands } from "../../platform/commands";
import { page } from "../../platform/transport";

export const CHROME_UNSUPPORTED = "当前环境不支持启动 Chrome";
export const EDGE_UNSUPPORTED = "当前环境不支持启动 Edge";
export const TERMINAL_UNSUPPORTED = "当前环境不支持启动终端";
export const TEST_REQUEST_UNSUPPORTED = "当前环境不支持直接执行测试请求";

export const DEFAULT_BROWSER_PROFILE = "Vantrel";

// Inside the program: the page holds the token of its connection.
export function insideShell(): boolean {
  return Boolean(page.token);
}

function unsupported<T>(text: string): Result<T, string> {
  return { status: "error", error: text };
}

// Protects a call against its own exception: it becomes an error record.
async function guarded<T>(call: () => Promise<Result<T, string>>, fallback: string): Promise<Result<T, string>> {
  try {
    return await call();
  } catch (error) {
    console.error(fallback, error);
    return {
      status: "error",
      error:
        typeof error === "string" && error !== ""
          ? error
          : error instanceof Error && error.message
            ? error.message
            : fallback,
    };
  }
}

export interface BrowserLaunch {
  port: number;
  host?: string;
  profile?: string;
  url?: string | null;
}

function chromeParams({ port, host, profile, url }: BrowserLaunch) {
  return {
    profile: profile ?? DEFAULT_BROWSER_PROFILE,
    proxy_server: `${host || "localhost"}:${port}`,
    mode: null,
    close_confirmed: null,
    url: url ?? null,
  };
}

export function startChromeWithProxy(launch: BrowserLaunch): Promise<Result<LaunchResult, string>> {
  if (!insideShell()) return Promise.resolve(unsupported(CHROME_UNSUPPORTED));
  return guarded(() => commands.launchChrome(chromeParams(launch)), "启动 Chrome 失败");
}

export function startEdgeWithProxy(launch: BrowserLaunch): Promise<Result<LaunchResult, string>> {
  if (!insideShell()) return Promise.resolve(unsupported(EDGE_UNSUPPORTED));
  return guarded(() => commands.launchEdge(chromeParams(launch)), "启动 Edge 失败");
}

export function proxyEnvironment(port: number, host?: string): Record<string, string> {
  const url = `http://${host || "localhost"}:${port}`;
  return { HTTP_PROXY: url, HTTPS_PROXY: url, http_proxy: url, https_proxy: url };
}

export function startTerminalWithProxy(port: number, host?: string): Promise<Result<LaunchResult, string>> {
  if (!insideShell()) return Promise.resolve(unsupported(TERMINAL_UNSUPPORTED));
  return guarded(() => commands.launchTerminal({ env: proxyEnvironment(port, host) }), "启动终端失败");
}

export function startPlainTerminal(): Promise<Result<LaunchResult, string>> {
  if (!insideShell()) return Promise.resolve(unsupported(TERMINAL_UNSUPPORTED));
  return guarded(() => commands.launchTerminal({ env: {} }), "启动终端失败");
}

export interface TestRequest {
  port: number;
  host?: string;
  url: string;
  timeoutSecs?: number | null;
}

export type TestRequestResult = Awaited<ReturnType<typeof commands.runOnboardingCurl>>;

export function runTestRequest({ port, host, url, timeoutSecs }: TestRequest): Promise<TestRequestResult> {
  if (!insideShell()) return Promise.resolve(unsupported(TEST_REQUEST_UNSUPPORTED));
  return guarded(
    () => commands.runOnboardingCurl({ host: host || "localhost", port, url, timeout_secs: timeoutSecs ?? null }),
    "执行测试请求失败",
  );
}
