import { useEffect, useState } from "react";
import { toast } from "sonner";

import type { ProxyConfig, SystemProxyStatus } from "../../platform/bindings";
import { onReconnect } from "../../platform/transport";
import { Channel, commands, run, runOk } from "../../platform/commands";
import { listenInEffect } from "../../platform/events";
import { usePreferences } from "../../models/preferences/PreferencesProvider";
import { PROXY_CONFIG_UPDATED, PROXY_STATE_CHANGED, useProxyStore } from "../../models/proxyStore";
import { createSettingWindow } from "../../platform/windows";
import { decideSystemProxyEvent } from "./toolbarLogic";

// These reads and subscriptions only log a failure: a call that never reached
// the backend is the lost connection the frame already shows, and is made
// again once it is back.
async function readSystemProxyStatus(): Promise<void> {
  const status = await run(commands.getSystemProxyStatus(), { fallback: "获取系统代理状态失败:", report: "console" });
  if (status !== undefined) await useProxyStore.getState().getSystemProxyStatus(status);
}

// One status pushed by the backend (after a switch, and by its periodic check).
function onSystemProxyStatus(status: SystemProxyStatus): void {
  const store = useProxyStore.getState();
  const decision = decideSystemProxyEvent(
    status,
    store.systemProxyAction,
    { enabled: store.isSystemProxyEnabled, self: store.isSystemProxySelf },
    Date.now(),
  );
  if (decision.clearPending) useProxyStore.setState({ systemProxyAction: null });
  if (decision.notice?.kind === "error") toast.error(decision.notice.text);
  else if (decision.notice) toast.success(decision.notice.text);
  // The pushed status is the backend's own reading: taken over at once, so
  // that a second report of the same change close behind is seen as no news.
  void store.getSystemProxyStatus(status);
}

// A window changed the proxy's configuration. Its `enabled` is the stored
// start-up choice and says nothing of whether the proxy runs now, so the
// running state is asked of the backend; only without an answer does the
// configuration's flag stand in for it.
async function takeOverConfig(config: ProxyConfig): Promise<void> {
  const host = config.host ? config.host : "127.0.0.1";
  useProxyStore.setState({
    proxyConfig: config,
    proxyHost: host,
    proxyPort: config.port,
    listenLocalOnly: host === "127.0.0.1",
  });
  const running = await run(commands.getProxyRunning(), { fallback: "获取代理运行状态失败:", report: "console" });
  useProxyStore.setState({ isProxyRunning: running ?? config.enabled });
}

function isProxyConfig(value: unknown): value is ProxyConfig {
  if (value === null || typeof value !== "object") return false;
  const record = value as Record<string, unknown>;
  return typeof record.port === "number" && typeof record.enabled === "boolean";
}

// What the main window's toolbar sets going once: the proxy's state, the
// system-proxy watch, the settings request of the shell, and the tray menu and
// LAN address kept up to date. Returns the LAN IPv4 address (null when none).
export function useToolbarStartup(): string | null {
  useEffect(() => {
    let alive = true;
    let subscribed = false;
    const channel = new Channel<SystemProxyStatus>((status) => onSystemProxyStatus(status));
    const subscribe = async () => {
      if (
        await runOk(commands.subscribeSystemProxyEvents(channel), {
          fallback: "订阅系统代理事件失败:",
          report: "console",
        })
      ) {
        subscribed = true;
      }
    };
    void (async () => {
      await useProxyStore.getState().getProxyConfig();
      if (!alive) return;
      await subscribe();
      if (alive) await readSystemProxyStatus();
    })();
    // Back after a lost connection: a subscription made before it was made
    // again by the transport; one that never got through is made now, and
    // what changed meanwhile is read afresh.
    const stopWatching = onReconnect(() => {
      void (async () => {
        if (!alive) return;
        await useProxyStore.getState().getProxyConfig();
        if (alive && !subscribed) await subscribe();
        if (alive) await readSystemProxyStatus();
      })();
    });
    return () => {
      alive = false;
      stopWatching();
      channel.onmessage = () => {};
      channel.close();
    };
  }, []);

  useEffect(
    () =>
      listenInEffect("open-settings", () => {
        void createSettingWindow();
      }),
    [],
  );

  useEffect(
    () =>
      listenInEffect<unknown>(PROXY_CONFIG_UPDATED, ({ payload }) => {
        if (isProxyConfig(payload)) void takeOverConfig(payload);
      }),
    [],
  );

  // Started, stopped or paused elsewhere (another window, a tool, the tray):
  // the backend's state is read again.
  useEffect(
    () =>
      listenInEffect(PROXY_STATE_CHANGED, () => {
        void useProxyStore.getState().getProxyConfig();
      }),
    [],
  );

  const running = useProxyStore((state) => state.isProxyRunning);
  const paused = useProxyStore((state) => state.isProxyPaused);
  const port = useProxyStore((state) => state.proxyPort);
  const host = useProxyStore((state) => state.proxyHost);
  const listenLocalOnly = useProxyStore((state) => state.listenLocalOnly);
  const { appearance, resolvedTheme } = usePreferences();

  const [lanIpv4, setLanIpv4] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    void run(commands.getNetworkInfo(), { fallback: "获取网络信息失败:", report: "console" }).then((info) => {
      if (alive && info !== undefined) setLanIpv4(info.lan_ipv4 ?? null);
    });
    return () => {
      alive = false;
    };
  }, [port, running]);

  useEffect(() => {
    void runOk(commands.refreshTrayMenuCommand(), { fallback: "刷新 Tray 菜单失败:", report: "console" });
  }, [appearance.theme, resolvedTheme, paused, running, listenLocalOnly, host, port]);

  return lanIpv4;
}
