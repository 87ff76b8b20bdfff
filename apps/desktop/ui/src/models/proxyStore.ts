// The interface's copy of the proxy's state and the actions that change it.
// One copy per window; other windows learn of changes by "proxy-config-updated".
import { toast } from "sonner";
import { create } from "zustand";

import type { ProxyConfig, SystemProxyStatus } from "../platform/bindings";
import { loadColumnConfig, persistColumns } from "./sessionColumns";
import type { ColumnDef } from "./sessionColumns";
import { commands, errorText, invokeDirect } from "../platform/commands";
import { emit } from "../platform/events";
import { clientHost } from "./port";

export const PROXY_CONFIG_UPDATED = "proxy-config-updated";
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
  // Saves a new port (update_config, then restart_proxy); true when it moved.
  updateProxyPort: (port: number) => Promise<boolean>;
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
    try {
      const result = await commands.getConfig();
      if (result.status === "error") return undefined;
      const config = result.data;
      const fields = fieldsFromConfig(config);
      try {
        const running = await commands.getProxyRunning();
        if (running.status === "ok") fields.isProxyRunning = running.data;
      } catch (error) {
        console.error("获取代理运行状态失败:", error);
      }
      set(fields);
      await get().getProxyPaused();
      return config;
    } catch (error) {
      console.error("获取代理配置失败:", error);
      return undefined;
    }
  },

  startProxy: async (port) => {
    const chosen = port ?? get().proxyPort ?? DEFAULT_PORT;
    try {
      const current = await commands.getConfig();
      if (current.status === "error") {
        toast.error("获取代理配置失败");
        return undefined;
      }
      const host = get().listenLocalOnly ? "127.0.0.1" : "0.0.0.0";
      const config: ProxyConfig = { ...current.data, host, port: chosen };
      const result = await commands.startProxy(config);
      if (result.status === "error") {
        toast.error(errorText(result.error, "启动代理失败"));
        set({ isProxyRunning: false });
        return undefined;
      }
      const used = typeof result.data === "number" && result.data > 0 ? result.data : chosen;
      set({
        isProxyRunning: true,
        isProxyPaused: false,
        proxyPort: used,
        proxyHost: host,
        proxyConfig: { ...config, port: used },
      });
      invokeDirect("set_proxy_paused", { paused: false }).catch(() => {});
      toast.success(`代理已启动，端口 ${used}`);
      return used;
    } catch (error) {
      console.error("启动代理失败:", error);
      toast.error("启动代理失败");
      set({ isProxyRunning: false });
      return undefined;
    }
  },

  stopProxy: async () => {
    try {
      const result = await commands.stopProxy();
      if (result.status === "error") {
        toast.error(errorText(result.error, "停止代理失败"));
        return;
      }
      set({ isProxyRunning: false, isProxyPaused: false });
      toast.success("代理已停止");
    } catch (error) {
      console.error("停止代理失败:", error);
      toast.error("停止代理失败");
    }
  },

  pauseProxy: async () => {
    if (!get().isProxyRunning) {
      toast.error("代理未启动");
      return;
    }
    try {
      const paused = await invokeDirect<boolean>("set_proxy_paused", { paused: true });
      set({ isProxyPaused: paused });
      toast.success("代理已暂停");
    } catch (error) {
      console.error("暂停代理失败:", error);
      toast.error("暂停代理失败");
    }
  },

  resumeProxy: async () => {
    if (!get().isProxyRunning) {
      await get().startProxy();
      return;
    }
    try {
      const paused = await invokeDirect<boolean>("set_proxy_paused", { paused: false });
      set({ isProxyPaused: paused });
      toast.success("代理已开启");
    } catch (error) {
      console.error("开启代理失败:", error);
      toast.error("开启代理失败");
    }
  },

  getProxyPaused: async () => {
    try {
      const paused = await invokeDirect<boolean>("get_proxy_paused");
      set({ isProxyPaused: paused });
    } catch (error) {
      console.error("获取暂停状态失败:", error);
    }
  },

  setSystemProxy: async () => {
    set({ systemProxyAction: { enabled: true, expectSelf: true, expiresAt: Date.now() + SYSTEM_PROXY_PENDING_MS } });
    try {
      const result = await commands.enableSystemProxy(clientHost(get().proxyHost), get().proxyPort);
      if (result.status === "error") {
        set({ systemProxyAction: null });
        toast.error(errorText(result.error, "开启系统代理失败"));
        return;
      }
      set({ isSystemProxyEnabled: true, isSystemProxySelf: true });
      toast.success("系统代理已开启");
    } catch (error) {
      console.error("设置系统代理失败:", error);
      set({ systemProxyAction: null });
      toast.error("设置系统代理失败");
    }
  },

  disableSystemProxy: async () => {
    set({ systemProxyAction: { enabled: false, expectSelf: false, expiresAt: Date.now() + SYSTEM_PROXY_PENDING_MS } });
    try {
      const result = await commands.disableSystemProxy();
      if (result.status === "error") {
        set({ systemProxyAction: null });
        toast.error(errorText(result.error, "关闭系统代理失败"));
        return;
      }
      set({ isSystemProxyEnabled: false, isSystemProxySelf: false });
      toast.success("系统代理已关闭");
    } catch (error) {
      console.error("关闭系统代理失败:", error);
      set({ systemProxyAction: null });
      toast.error("关闭系统代理失败");
    }
  },

  getSystemProxyStatus: async (given) => {
    try {
      let status = given;
      if (!status) {
        const result = await commands.getSystemProxyStatus();
        if (result.status === "error") {
          console.error("获取系统代理状态失败:", result.error);
          return;
        }
        status = result.data;
      }
      set({
        systemProxyHost: status.host ?? "",
        systemProxyPort: status.port ?? 0,
        isSystemProxyEnabled: status.enabled,
        isSystemProxySelf: status.enabled && status.is_self_proxy,
      });
    } catch (error) {
      console.error("获取系统代理状态失败:", error);
    }
  },

  setListenLocalOnly: async (localOnly) => {
    try {
      const result = await commands.setListenLocalOnly(localOnly);
      if (result.status === "error") {
        toast.error(errorText(result.error, "更新监听范围失败"));
        return undefined;
      }
      const config = result.data;
      const host = config.host ? config.host : "127.0.0.1";
      set({ proxyConfig: config, proxyHost: host, proxyPort: config.port, listenLocalOnly: host === "127.0.0.1" });
      announce(config);
      toast.success(localOnly ? "已限制为仅本机访问" : "允许局域网访问");
      return config;
    } catch (error) {
      console.error("更新监听范围失败:", error);
      toast.error("更新监听范围失败");
      return undefined;
    }
  },

  updateBodyCaptureStrategy: async (requestBytes, responseBytes, full) => {
    try {
      let config = get().proxyConfig;
      if (!config) {
        const read = await commands.getConfig();
        if (read.status === "error") {
          toast.error(errorText(read.error, "读取配置失败"));
          return false;
        }
        config = read.data;
      }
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
      const result = await commands.updateConfig(next);
      if (result.status === "error") {
        toast.error(errorText(result.error, "保存 Body 捕获策略失败"));
        return false;
      }
      const fields = fieldsFromConfig(next);
      delete fields.isProxyRunning;
      set(fields);
      announce(next);
      toast.success("Body 捕获策略已保存");
      return true;
    } catch (error) {
      console.error("保存 Body 捕获策略失败:", error);
      toast.error("保存 Body 捕获策略失败");
      return false;
    }
  },

  updateProxyPort: async (port) => {
    try {
      let config = get().proxyConfig;
      if (!config) {
        const read = await commands.getConfig();
        if (read.status === "error") {
          toast.error(errorText(read.error, "加载配置失败"));
          return false;
        }
        config = read.data;
      }
      if (port === config.port) return false;
      const next: ProxyConfig = { ...config, port };
      const updated = await commands.updateConfig(next);
      if (updated.status === "error") {
        toast.error(errorText(updated.error, "保存代理端口失败"));
        return false;
      }
      const restarted = await commands.restartProxy();
      if (restarted.status === "error") {
        toast.error(errorText(restarted.error, "重启代理失败"));
        return false;
      }
      // The configuration's `enabled` is the stored start-up choice, not
      // whether the proxy runs now; the restart leaves that as it was.
      const fields = fieldsFromConfig(next);
      delete fields.isProxyRunning;
      set(fields);
      announce(next);
      toast.success(`代理端口已更新为 ${port}`);
      return true;
    } catch (error) {
      console.error("更新端口失败:", error);
      toast.error("更新端口失败");
      return false;
    }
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
