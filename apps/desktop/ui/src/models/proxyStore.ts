// The interface's copy of the proxy's state and the actions that change it.
// One copy per window; other windows learn of changes by "proxy-config-updated".
import { toast } from "sonner";
import { create } from "zustand";

import type { ProxyConfig, SystemProxyStatus } from "../platform/bindings";
import { loadColumnConfig, persistColumns } from "./sessionColumns";
import type { ColumnDef } from "./sessionColumns";
import { commands, direct, run, runDirect, runOk } from "../platform/commands";
import { emit } from "../platform/events";
import { clientHost } from "./port";

export const PROXY_CONFIG_UPDATED = "proxy-config-updated";
// Sent by the backend to every window when a command started, stopped, paused
// or moved the proxy, whoever called it.
export const PROXY_STATE_CHANGED = "proxy-state-changed";
export const DEFAULT_PORT = 8800;
export const DEFAULT_THRESHOLD = 10485760;
const SYSTEM_PROXY_PENDING_MS = 5000;

export interface PendingSystemProxyChange {
  enabled: boolean;
  expectSelf: boolean;
  expiresAt: number;
}

export interface ProxyFields {
  proxyConfig: ProxyConfig | null;
  isProxyRunning: boolean;
  isProxyPaused: boolean;
  proxyHost: string;
  proxyPort: number;
  listenLocalOnly: boolean;
  isSystemProxyEnabled: boolean;
  isSystemProxySelf: boolean;
  systemProxyAction: PendingSystemProxyChange | null;
  systemProxyHost: string;
  systemProxyPort: number;
  requestBodyThresholdBytes: number;
  responseBodyThresholdBytes: number;
  captureFullBodyEnabled: boolean;
}

export interface ProxyActions {
  getProxyConfig: () => Promise<ProxyConfig | undefined>;
  startProxy: (port?: number) => Promise<number | undefined>;
  stopProxy: () => Promise<void>;
  pauseProxy: () => Promise<void>;
  resumeProxy: () => Promise<void>;
  getProxyPaused: () => Promise<void>;
  setSystemProxy: () => Promise<void>;
  disableSystemProxy: () => Promise<void>;
  getSystemProxyStatus: (status?: SystemProxyStatus) => Promise<void>;
  setListenLocalOnly: (localOnly: boolean) => Promise<ProxyConfig | undefined>;
  updateBodyCaptureStrategy: (requestBytes: number, responseBytes: number, full: boolean) => Promise<boolean>;
  // Saves a new port (update_config, then restart_proxy); the port the proxy
  // listens on now (another one when that was taken), or undefined when
  // nothing moved.
  updateProxyPort: (port: number) => Promise<number | undefined>;
  // Takes over a configuration the backend holds now.
  applyConfig: (config: ProxyConfig) => void;
  getProxyUrl: (scheme?: string) => string;
}

// The session table's column list, kept with the proxy state; `persist`
// writes it to local storage.
export interface ColumnFields {
  columns: ColumnDef[];
  updateColumns: (update: (columns: ColumnDef[]) => ColumnDef[], persist?: boolean) => void;
}

export type ProxyStore = ProxyFields & ProxyActions & ColumnFields;

export const initialProxyFields: ProxyFields = {
  proxyConfig: null,
  isProxyRunning: false,
  isProxyPaused: false,
  proxyHost: "127.0.0.1",
  proxyPort: DEFAULT_PORT,
  listenLocalOnly: false,
  isSystemProxyEnabled: false,
  isSystemProxySelf: false,
  systemProxyAction: null,
  systemProxyHost: "",
  systemProxyPort: 0,
  requestBodyThresholdBytes: DEFAULT_THRESHOLD,
  responseBodyThresholdBytes: DEFAULT_THRESHOLD,
  captureFullBodyEnabled: false,
};

function threshold(value: number | undefined): number {
  return value && value > 0 ? value : DEFAULT_THRESHOLD;
}

// What the state takes from a configuration: the address, the running flag
// (the configured one; a caller may correct it) and the capture settings.
export function fieldsFromConfig(config: ProxyConfig): Partial<ProxyFields> {
  const host = config.host ? config.host : "127.0.0.1";
  return {
    proxyConfig: config,
    proxyHost: host,
    proxyPort: config.port,
    isProxyRunning: config.enabled,
    listenLocalOnly: host === "127.0.0.1",
    requestBodyThresholdBytes: threshold(config.request_body_threshold_bytes),
    responseBodyThresholdBytes: threshold(config.response_body_threshold_bytes),
    captureFullBodyEnabled: config.capture_full_body_enabled ?? false,
  };
}

function announce(config: ProxyConfig): void {
  emit(PROXY_CONFIG_UPDATED, config).catch((error: unknown) =>
    console.error("Failed to announce the configuration:", error),
  );
}

export const useProxyStore = create<ProxyStore>()((set, get) => ({
  ...initialProxyFields,

  columns: loadColumnConfig(),
  updateColumns: (update, persist = false) => {
    const columns = update(get().columns);
    set({ columns });
    if (persist) persistColumns(columns);
  },

  applyConfig: (config) => set(fieldsFromConfig(config)),

  getProxyUrl: (scheme = "http") => `${scheme}://${clientHost(get().proxyHost)}:${get().proxyPort}`,

  getProxyConfig: async () => {
    const config = await run(commands.getConfig(), { fallback: "获取代理配置失败", report: "console" });
    if (config === undefined) return undefined;
    const fields = fieldsFromConfig(config);
    const running = await run(commands.getProxyRunning(), { fallback: "获取代理运行状态失败", report: "console" });
    if (running !== undefined) fields.isProxyRunning = running;
    set(fields);
    await get().getProxyPaused();
    return config;
  },

  startProxy: async (port) => {
    const chosen = port ?? get().proxyPort ?? DEFAULT_PORT;
    const current = await run(commands.getConfig(), "获取代理配置失败");
    if (current === undefined) return undefined;
    const host = get().listenLocalOnly ? "127.0.0.1" : "0.0.0.0";
    const config: ProxyConfig = { ...current, host, port: chosen };
    const started = await run(commands.startProxy(config), "启动代理失败");
    if (started === undefined) {
      set({ isProxyRunning: false });
      return undefined;
    }
    const used = typeof started === "number" && started > 0 ? started : chosen;
    set({
      isProxyRunning: true,
      isProxyPaused: false,
      proxyPort: used,
      proxyHost: host,
      proxyConfig: { ...config, port: used },
    });
    direct.setProxyPaused(false).catch(() => {});
    toast.success(`代理已启动，端口 ${used}`);
    return used;
  },

  stopProxy: async () => {
    if (!(await runOk(commands.stopProxy(), "停止代理失败"))) return;
    set({ isProxyRunning: false, isProxyPaused: false });
    toast.success("代理已停止");
  },

  pauseProxy: async () => {
    if (!get().isProxyRunning) {
      toast.error("代理未启动");
      return;
    }
    const paused = await runDirect(direct.setProxyPaused(true), "暂停代理失败");
    if (paused === undefined) return;
    set({ isProxyPaused: paused });
    toast.success("代理已暂停");
  },

  resumeProxy: async () => {
    if (!get().isProxyRunning) {
      await get().startProxy();
      return;
    }
    const paused = await runDirect(direct.setProxyPaused(false), "开启代理失败");
    if (paused === undefined) return;
    set({ isProxyPaused: paused });
    toast.success("代理已开启");
  },

  getProxyPaused: async () => {
    const paused = await runDirect(direct.getProxyPaused(), { fallback: "获取暂停状态失败", report: "console" });
    if (paused !== undefined) set({ isProxyPaused: paused });
  },

  setSystemProxy: async () => {
    set({ systemProxyAction: { enabled: true, expectSelf: true, expiresAt: Date.now() + SYSTEM_PROXY_PENDING_MS } });
    const enabled = await runOk(
      commands.enableSystemProxy(clientHost(get().proxyHost), get().proxyPort),
      "开启系统代理失败",
    );
    if (!enabled) {
      set({ systemProxyAction: null });
      return;
    }
    set({ isSystemProxyEnabled: true, isSystemProxySelf: true });
    toast.success("系统代理已开启");
  },

  disableSystemProxy: async () => {
    set({ systemProxyAction: { enabled: false, expectSelf: false, expiresAt: Date.now() + SYSTEM_PROXY_PENDING_MS } });
    if (!(await runOk(commands.disableSystemProxy(), "关闭系统代理失败"))) {
      set({ systemProxyAction: null });
      return;
    }
    set({ isSystemProxyEnabled: false, isSystemProxySelf: false });
    toast.success("系统代理已关闭");
  },

  getSystemProxyStatus: async (given) => {
    const status =
      given ?? (await run(commands.getSystemProxyStatus(), { fallback: "获取系统代理状态失败", report: "console" }));
    if (status === undefined) return;
    set({
      systemProxyHost: status.host ?? "",
      systemProxyPort: status.port ?? 0,
      isSystemProxyEnabled: status.enabled,
      isSystemProxySelf: status.enabled && status.is_self_proxy,
    });
  },

  setListenLocalOnly: async (localOnly) => {
    const config = await run(commands.setListenLocalOnly(localOnly), "更新监听范围失败");
    if (config === undefined) return undefined;
    const host = config.host ? config.host : "127.0.0.1";
    set({ proxyConfig: config, proxyHost: host, proxyPort: config.port, listenLocalOnly: host === "127.0.0.1" });
    announce(config);
    toast.success(localOnly ? "已限制为仅本机访问" : "允许局域网访问");
    return config;
  },

  updateBodyCaptureStrategy: async (requestBytes, responseBytes, full) => {
    const config = get().proxyConfig ?? (await run(commands.getConfig(), "读取配置失败"));
    if (config === undefined) return false;
    if (!config) {
      toast.error("无法获取代理配置");
      return false;
    }
    const next: ProxyConfig = {
      ...config,
      request_body_threshold_bytes: requestBytes,
      response_body_threshold_bytes: responseBytes,
      capture_full_body_enabled: full,
    };
    if (!(await runOk(commands.updateConfig(next), "保存 Body 捕获策略失败"))) return false;
    const fields = fieldsFromConfig(next);
    delete fields.isProxyRunning;
    set(fields);
    announce(next);
    toast.success("Body 捕获策略已保存");
    return true;
  },

  updateProxyPort: async (port) => {
    const config = get().proxyConfig ?? (await run(commands.getConfig(), "加载配置失败"));
    if (config === undefined) return undefined;
    if (port === config.port) return undefined;
    const next: ProxyConfig = { ...config, port };
    if (!(await runOk(commands.updateConfig(next), "保存代理端口失败"))) return undefined;
    if (!(await runOk(commands.restartProxy(), "重启代理失败"))) return undefined;
    // A port another program holds makes the listener take the next free one
    // (and store it): what it got is what clients must be told.
    const now = (await run(commands.getConfig(), { fallback: "获取代理配置失败", report: "console" })) ?? next;
    // The configuration's `enabled` is the stored start-up choice, not
    // whether the proxy runs now; the restart leaves that as it was.
    const fields = fieldsFromConfig(now);
    delete fields.isProxyRunning;
    set(fields);
    announce(now);
    if (now.port === port) toast.success(`代理端口已更新为 ${port}`);
    else toast.warning(`端口 ${port} 已被其他程序占用，代理改用端口 ${now.port}`);
    return now.port;
  },
}));

// The proxy clients reach on this machine, for copied commands and requests
// sent through it.
export function proxyAddress(host: string, port: number): string {
  return `http://${clientHost(host)}:${port}`;
}

export function currentProxyAddress(): string {
  const { proxyHost, proxyPort } = useProxyStore.getState();
  return proxyAddress(proxyHost, proxyPort);
}

// The same once the configuration is known: a window just opened may be used
// before its first load, and the default port is not the proxy's.
export async function loadedProxyAddress(): Promise<string> {
  if (useProxyStore.getState().proxyConfig === null) await useProxyStore.getState().getProxyConfig();
  return currentProxyAddress();
}
