// The upstream proxy's form as the panel edits it: loaded from the proxy's
// configuration, and saved field by field (the account's two fields as one);
// a save that fails puts back what was loaded last, and one that succeeds
// updates the shared configuration and tells the other windows.
import { useEffect, useRef, useState } from "react";

import type { DownstreamConfig, ProxyConfig } from "../../platform/bindings";
import { commands, run, runOk } from "../../platform/commands";
import { emit } from "../../platform/events";
import { PROXY_CONFIG_UPDATED, useProxyStore } from "../../models/proxyStore";
import { notify } from "../rulesStore";
import { upstreamConfigOf, upstreamFormFrom, defaultUpstreamForm } from "./panelModel";
import type { UpstreamForm } from "./panelModel";

// Which control a save came from: it stays disabled until the save ends.
export type Busy = "switch" | "fields" | "account" | "dns" | null;

export interface UpstreamFormState {
  form: UpstreamForm;
  setForm: (form: UpstreamForm) => void;
  busy: Busy;
  // The form as last loaded or saved.
  loaded: () => UpstreamForm;
  // Saves the form; a failure puts back what was loaded last.
  save: (next: UpstreamForm, started: Exclude<Busy, null>, success: string | null) => Promise<boolean>;
}

export function useUpstreamForm(): UpstreamFormState {
  const [form, setForm] = useState<UpstreamForm>(defaultUpstreamForm());
  const loadedRef = useRef<DownstreamConfig | null>(null);
  const configRef = useRef<ProxyConfig | null>(null);
  const [busy, setBusy] = useState<Busy>(null);

  useEffect(() => {
    let live = true;
    // The toast says the configuration did not load; the console does not.
    void run(commands.getConfig(), {
      fallback: "加载配置失败",
      report: () => notify.error("加载配置失败"),
      log: false,
    }).then((config) => {
      if (!live || config === undefined) return;
      configRef.current = config;
      loadedRef.current = config.downstream_proxy ?? null;
      setForm(upstreamFormFrom(loadedRef.current));
    });
    return () => {
      live = false;
    };
  }, []);

  const save = async (next: UpstreamForm, started: Exclude<Busy, null>, success: string | null) => {
    setForm(next);
    setBusy(started);
    // Only the account's own save sends what is typed in it: a pair being
    // typed stays on screen while the other fields save with the stored one.
    const stored = upstreamFormFrom(loadedRef.current);
    const sent = started === "account" ? next : { ...next, username: stored.username, password: stored.password };
    const config = upstreamConfigOf(sent);
    const ok = await runOk(commands.updateUpstream(config), {
      fallback: "应用外部代理失败",
      report: (text) => notify.error("保存外部代理设置失败", text),
      log: false,
    });
    setBusy(null);
    if (!ok) {
      setForm(upstreamFormFrom(loadedRef.current));
      return false;
    }
    loadedRef.current = config;
    const base = configRef.current ?? useProxyStore.getState().proxyConfig;
    if (base) {
      const updated: ProxyConfig = { ...base, downstream_proxy: config };
      configRef.current = updated;
      useProxyStore.setState({ proxyConfig: updated });
      emit(PROXY_CONFIG_UPDATED, updated).catch((error: unknown) =>
        console.error("Failed to announce the configuration:", error),
      );
    }
    if (success) notify.success(success);
    return true;
  };

  return { form, setForm, busy, loaded: () => upstreamFormFrom(loadedRef.current), save };
}
