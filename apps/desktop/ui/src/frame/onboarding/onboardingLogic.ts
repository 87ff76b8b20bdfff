// The first-run setup's rules, apart from its screen: where the test traffic
// goes, which captured rows are the setup's own, and the texts its steps show.
import type { ProxyConfig } from "../../platform/bindings";
import type { SessionRow } from "../../models/session";
import { getPreferenceStore } from "../../platform/store";

export const ONBOARDING_DONE_KEY = "onboarding.mainFlowCompleted";

export type OnboardingStep = 1 | 2 | 3;
export const STEP_TITLES: Record<OnboardingStep, string> = { 1: "证书", 2: "首次抓包", 3: "开始使用" };

export type Channel = "browser" | "terminal";

export const ONBOARDING_SOURCE = "onboarding";

// Both addresses are on the check host, which the proxy answers itself
// through its built-in rule: the test works without any outside network.
// A build may point them elsewhere; they always carry "source=onboarding".
const DEFAULT_TEST_URL = "https://kelvoran.vantrel.test/?source=onboarding";
const DEFAULT_CHECK_URL = "https://kelvoran.vantrel.test/?source=onboarding";

// `url` with the query parameter `source` set to "onboarding"; null when it
// is not an http(s) address.
export function withOnboardingSource(url: string): string | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return null;
  parsed.searchParams.set("source", ONBOARDING_SOURCE);
  return parsed.toString();
}

function buildSetting(value: unknown, fallback: string): string {
  return (typeof value === "string" && withOnboardingSource(value.trim())) || fallback;
}

export const TEST_REQUEST_URL = buildSetting(import.meta.env.VITE_ONBOARDING_TEST_URL, DEFAULT_TEST_URL);
export const BROWSER_TEST_URL = buildSetting(import.meta.env.VITE_ONBOARDING_CHECK_URL, DEFAULT_CHECK_URL);

// The same address over plain HTTP: the test for a machine whose root cannot
// be installed, as the proxy decrypts HTTPS only with an installed root.
export function plainHttp(url: string): string {
  return url.replace(/^https:/, "http:");
}

export interface CaptureTarget {
  host: string;
  port: number;
}

export const DEFAULT_CAPTURE_TARGET: CaptureTarget = { host: "127.0.0.1", port: 8800 };

function clientSide(host: string): string {
  return host === "0.0.0.0" || host === "::" ? "127.0.0.1" : host;
}

function usablePort(port: unknown): port is number {
  return typeof port === "number" && Number.isFinite(port) && port > 0;
}

// The address clients use to reach the proxy: the configured one, else the
// interface's, else the defaults; a wildcard listen host is reached on loopback.
export function captureTarget(
  config: Pick<ProxyConfig, "host" | "port"> | null | undefined,
  storeHost: string,
  storePort: number,
): CaptureTarget {
  const host = config?.host || storeHost || DEFAULT_CAPTURE_TARGET.host;
  const port = usablePort(config?.port) ? config.port : usablePort(storePort) ? storePort : DEFAULT_CAPTURE_TARGET.port;
  return { host: clientSide(host), port };
}

// Where the root is when the backend has not said: the data folder's default.
const DEFAULT_ROOT_FILE = '"$HOME/.vantrel/certs/root_ca.crt"';

// A path in double quotes, as a POSIX shell reads it back.
function shellQuoted(text: string): string {
  return `"${text.replace(/["\\$`]/g, (c) => `\\${c}`)}"`;
}

// An https test address needs curl to trust the proxy's root: the command
// names the root's file, so it works as copied on a system that does not
// trust the root (yet).
export function testCommand(target: CaptureTarget, url = TEST_REQUEST_URL, rootFile = ""): string {
  const root = rootFile ? shellQuoted(rootFile) : DEFAULT_ROOT_FILE;
  const cacert = url.startsWith("https:") ? `--cacert ${root} ` : "";
  return `curl ${cacert}-x http://${target.host}:${target.port} "${url}"`;
}

function isTunnel(row: SessionRow): boolean {
  const method = (row.method ?? "").toUpperCase();
  const protocol = (row.protocol ?? "").toUpperCase();
  const message = (row.protocolMsg ?? "").toUpperCase();
  return method === "CONNECT" || protocol === "CONNECT" || message.includes("CONNECT");
}

function hasOnboardingSource(url: string | undefined): boolean {
  if (!url) return false;
  try {
    return new URL(url).searchParams.get("source") === ONBOARDING_SOURCE;
  } catch {
    return false;
  }
}

// The setup's own requests among the live rows: started at or after the
// test's start, not a tunnel, marked with the setup's query; oldest first.
export function capturedTestRequests(rows: readonly SessionRow[], startedAt: number | null): SessionRow[] {
  if (startedAt === null) return [];
  const found = rows.filter(
    (row) => typeof row.time === "number" && row.time >= startedAt && !isTunnel(row) && hasOnboardingSource(row.url),
  );
  return found.sort((a, b) => (a.time ?? 0) - (b.time ?? 0));
}

export function capturedStatus(count: number): string {
  return count > 0 ? `已捕获 ${count} 条请求，可以继续下一步。` : WAITING_FOR_TRAFFIC;
}

export const WAITING_FOR_TRAFFIC = "Waiting for traffic...";

export function rowDuration(row: SessionRow): string {
  const ms = row.durationMs;
  return typeof ms === "number" && Number.isFinite(ms) && ms !== 0 ? `${Math.round(ms)}ms` : "...";
}

export function rowStatus(row: SessionRow): string {
  return typeof row.status === "number" && row.status > 0 ? String(row.status) : "...";
}

export const PROXY_OFF_TEXT = "代理没有运行，测试请求无法经过它。请点击“重新准备环境”启动代理后重试。";

// What a failed terminal test tells the user, from the backend's text (and
// whether the proxy was found off).
export function curlFailureText(error: string | null | undefined, proxyOff = false): string {
  if (proxyOff) return PROXY_OFF_TEXT;
  const text = (error ?? "").trim();
  if (text === "") return "执行测试请求失败，请复制命令手动运行。";
  const lower = text.toLowerCase();
  if (["未找到 curl", "not found", "not recognized"].some((needle) => lower.includes(needle))) {
    return "当前系统无法直接执行 curl，请复制命令后在终端中运行。";
  }
  const network = ["timed out", "timeout", "could not resolve", "failed to connect", "cannot connect", "请求超时"];
  if (network.some((needle) => lower.includes(needle))) {
    return "执行测试请求失败，请检查网络或代理状态后重试。";
  }
  return "执行测试请求失败，请复制命令手动运行。";
}

// The browser test gives up after this long without its request.
export const BROWSER_WAIT_SECONDS = 20;
export const BROWSER_SILENT_TEXT = `浏览器 ${BROWSER_WAIT_SECONDS} 秒内没有发来测试请求（没有图形界面时浏览器无法打开）。请改用 Terminal 继续。`;

// The install's failure in the interface's words; the backend's own text is
// shown beside it as the detail.
export function installFailureText(error: string): string {
  const lower = error.toLowerCase();
  if (lower.includes("certutil") || lower.includes("libnss3-tools")) {
    return "安装根证书失败：本机没有 certutil，浏览器的证书库无法写入。请安装 libnss3-tools（sudo apt install libnss3-tools）后再点“安装根证书”；或点“改用 HTTP 测试继续”，先用不加密的测试地址完成抓包（HTTPS 要等根证书装好后才会解密）。";
  }
  return "安装根证书失败，请查看下方原因后重试。";
}

export interface Browsers {
  chrome: boolean;
  edge: boolean;
  preferred: "chrome" | "edge" | null;
}

export const NO_BROWSERS: Browsers = { chrome: false, edge: false, preferred: null };

export function readyStatus(detectionFailed: boolean, browsers: Browsers): string {
  if (detectionFailed) return "抓包环境已就绪。浏览器检测失败，你仍可以直接使用 Terminal 发起测试请求。";
  if (browsers.preferred) return "抓包环境已就绪。你可以直接打开 Browser，或切到 Terminal 主动发一条请求。";
  return "抓包环境已就绪。未检测到 Chrome / Edge，你仍可以直接使用 Terminal 发起测试请求。";
}

export type CertificateLook = { tone: "trusted" | "installed" | "missing"; text: string };

export function certificateLook(status: { installed: boolean; trusted: boolean } | null): CertificateLook {
  if (status?.trusted) return { tone: "trusted", text: "根证书已信任，HTTPS 抓包已就绪" };
  if (status?.installed) return { tone: "installed", text: "根证书已安装，但系统尚未信任" };
  return { tone: "missing", text: "根证书尚未安装" };
}

export interface TrustHelp {
  label: string;
  // The notice the button sets, or the application it opens.
  notice?: string;
  open?: string;
}

export function trustHelp(os: string): TrustHelp {
  if (os === "windows")
    return { label: "打开证书管理说明", notice: "请按 Win+R 运行 certmgr.msc，并将 Vantrel CA 加入受信任根证书。" };
  if (os === "macos") return { label: "打开钥匙串访问", open: "/Applications/Utilities/Keychain Access.app" };
  if (os === "linux")
    return {
      label: "查看系统信任说明",
      notice: "请把证书加入系统 CA 存储后执行 update-ca-certificates，再返回重新检查。",
    };
  return { label: "查看系统证书设置" };
}

// Stores the completion flag; a failure is thrown, and the flag stays unset.
export async function storeCompletion(): Promise<void> {
  const store = await getPreferenceStore();
  await store.set(ONBOARDING_DONE_KEY, true);
  await store.save();
}
