// The backend settings the inspector changes: full body capture and HTTPS
// interception. The frame's copy changes only after the save succeeded.
import type { ProxyConfig } from "../../platform/bindings";
import { commands, failureToast, run } from "../../platform/commands";
import type { Result } from "../../platform/commands";
import { useProxyStore } from "../../models/proxyStore";

// A switch's failure: what failed in the inspector's words, and the
// backend's text, when it gave one, as the detail.
export class SwitchError extends Error {
  constructor(
    title: string,
    readonly detail?: string,
  ) {
    super(title);
  }
}

// A switch's failure as its toast; anything else shows the caller's text.
export function showSwitchFailure(error: unknown, fallback: string): void {
  if (error instanceof SwitchError) failureToast(error.message, error.detail);
  else failureToast(fallback);
}

// A step of a switch: the call's data, or a SwitchError with `fallback` and
// the backend's text for the caller to show.
async function switchStep<T>(call: Promise<Result<T, string>>, fallback: string): Promise<T> {
  let failure: string | undefined;
  const data = await run(call, { fallback, log: false, report: (text) => (failure = text) });
  if (data === undefined) throw new SwitchError(fallback, failure);
  return data;
}

// The same for a result already in hand: a call that failed on its way is
// the caller's to answer.
export function stepData<T>(result: Result<T, string>, fallback: string): T {
  if (result.status === "error") throw new SwitchError(fallback, result.error);
  return result.data;
}

async function readConfig(fallback: string, preferFrame: boolean): Promise<ProxyConfig> {
  const held = preferFrame ? useProxyStore.getState().proxyConfig : null;
  if (held) return held;
  return switchStep(commands.getConfig(), fallback);
}

async function saveConfig(config: ProxyConfig, fallback: string): Promise<void> {
  await switchStep(commands.updateConfig(config), fallback);
  useProxyStore.getState().applyConfig(config);
}

export async function setFullCapture(enabled: boolean, texts: { read: string; save: string }): Promise<void> {
  const config = await readConfig(texts.read, true);
  await saveConfig({ ...config, capture_full_body_enabled: enabled }, texts.save);
}

export async function readConfigFresh(fallback: string): Promise<ProxyConfig> {
  return readConfig(fallback, false);
}

export async function enableMitm(config: ProxyConfig): Promise<void> {
  if (config.enable_mitm) return;
  await saveConfig({ ...config, enable_mitm: true }, "开启 HTTPS 解密失败");
}
