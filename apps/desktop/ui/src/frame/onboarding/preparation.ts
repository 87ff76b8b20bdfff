// Getting the capture ready for the setup's test: the proxy running and its
// client address known, and which browser can be started. A run can be
// overtaken (a newer run, the step left, the setup closed): it then stops at
// its next wait and reports nothing.
import type { BrowserAvailability, ProxyConfig, Result } from "../../platform/bindings";
import { run } from "../../platform/commands";
import { captureTarget, NO_BROWSERS } from "./onboardingLogic";
import type { Browsers, CaptureTarget } from "./onboardingLogic";

export interface PreparationServices {
  getProxyConfig: () => Promise<ProxyConfig | undefined>;
  // The interface's own view of the proxy after the last call.
  proxyState: () => { host: string; port: number; running: boolean };
  startProxy: (port: number) => Promise<number | undefined>;
  availableBrowsers: () => Promise<Result<BrowserAvailability, string>>;
}

export type PreparationResult =
  | { ok: true; target: CaptureTarget; browsers: Browsers; detectionFailed: boolean }
  | { ok: false; proxyStartFailed: boolean };

export const PROXY_START_FAILED = "无法启动本地代理，请检查端口占用或系统代理状态后重试。";
export const PREPARATION_FAILED = "准备抓包环境失败，请点击“重新准备环境”重试。";
export const NOT_READY_STATUS = "抓包环境还没准备好，请点击“重新准备环境”后继续。";
export const PREPARING_STATUS = "正在准备抓包环境...";
export const PREPARATION_TIMEOUT_MS = 10000;
export const PREPARATION_NO_BACKEND = "连接不到 Vantrel，请确认程序仍在运行后点击“重新准备环境”重试。";
export const PREPARATION_TIMED_OUT = `Vantrel ${PREPARATION_TIMEOUT_MS / 1000} 秒内没有回应，请确认程序仍在运行后点击“重新准备环境”重试。`;

class Abandoned extends Error {}
class ProxyStartFailed extends Error {}

function running(config: ProxyConfig | undefined, services: PreparationServices): boolean {
  return (config?.enabled ?? false) || services.proxyState().running;
}

function targetOf(config: ProxyConfig | undefined, services: PreparationServices): CaptureTarget {
  const state = services.proxyState();
  return captureTarget(config, state.host, state.port);
}

// Null when the run was overtaken; its outcome otherwise.
export async function prepareCapture(
  services: PreparationServices,
  current: () => boolean,
): Promise<PreparationResult | null> {
  const step = async <T>(promise: Promise<T>): Promise<T> => {
    const value = await promise;
    if (!current()) throw new Abandoned();
    return value;
  };
  try {
    let config = await step(services.getProxyConfig());
    // Without a configuration the target would be a guess, and a start would
    // fail for the same reason: the backend did not answer.
    if (config === undefined) throw new Error("读取代理配置失败");
    if (!running(config, services)) {
      const port = await step(services.startProxy(targetOf(config, services).port));
      config = await step(services.getProxyConfig());
      if (port === undefined && !running(config, services)) throw new ProxyStartFailed("启动代理失败");
    }
    if (config === undefined) throw new Error("读取代理配置失败");
    const target = targetOf(config, services);
    // Without the browsers' answer the terminal is still there.
    const found = await step(run(services.availableBrowsers(), { fallback: "检测浏览器失败", report: "console" }));
    if (found === undefined) return { ok: true, target, browsers: NO_BROWSERS, detectionFailed: true };
    const browsers = { chrome: found.chrome, edge: found.edge, preferred: found.preferred };
    return { ok: true, target, browsers, detectionFailed: false };
  } catch (error) {
    if (error instanceof Abandoned || !current()) return null;
    console.warn("准备抓包环境失败:", error);
    return { ok: false, proxyStartFailed: error instanceof ProxyStartFailed };
  }
}
