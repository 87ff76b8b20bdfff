// The backend settings the inspector changes: full body capture and HTTPS
// interception. The frame's copy changes only after the save succeeded.
import type { ProxyConfig } from "../../platform/bindings";
import { commands, errorText } from "../../platform/commands";
import { useProxyStore } from "../../models/proxyStore";

export class SwitchError extends Error {}

async function readConfig(fallback: string, preferFrame: boolean): Promise<ProxyConfig> {
  const held = preferFrame ? useProxyStore.getState().proxyConfig : null;
  if (held) return held;
  let result;
  try {
    result = await commands.getConfig();
  } catch {
    throw new SwitchError(fallback);
  }
  if (result.status === "error") throw new SwitchError(errorText(result.error, fallback));
  return result.data;
}

async function saveConfig(config: ProxyConfig, fallback: string): Promise<void> {
  let result;
  try {
    result = await commands.updateConfig(config);
  } catch {
    throw new SwitchError(fallback);
  }
  if (result.status === "error") throw new SwitchError(errorText(result.error, fallback));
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
