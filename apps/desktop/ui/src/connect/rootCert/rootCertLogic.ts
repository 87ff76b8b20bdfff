// Where a device downloads the proxy's root certificate: the "/ssl" path on
// the port the proxy listens on, at this computer's loopback or LAN address.
import type { NetworkInterface } from "../../platform/bindings";

export const LOCAL_ADDRESS = "127.0.0.1";
// The program's own default listen port, for a store that knows none yet.
export const FALLBACK_PORT = 8800;

export type AddressChoice = { kind: "local" } | { kind: "lan"; ip: string };
export const LOCAL_CHOICE: AddressChoice = { kind: "local" };

// The non-loopback IPv4 addresses, in the order the system lists them, once each.
export function lanAddresses(interfaces: readonly NetworkInterface[]): string[] {
  const seen = new Set<string>();
  for (const entry of interfaces) {
    if (entry.ip_type !== "IPv4" || entry.is_loopback || entry.ip.startsWith("127.")) continue;
    seen.add(entry.ip);
  }
  return [...seen];
}

export function listensOnAll(host: string): boolean {
  return host === "0.0.0.0";
}

// The port devices must use: the proxy's; a missing or invalid one is never
// replaced by a port nothing listens on but by the program's default.
export function certificatePort(port: number | null | undefined): number {
  return typeof port === "number" && Number.isInteger(port) && port > 0 && port < 65536 ? port : FALLBACK_PORT;
}

// The choice when the dialog opens, and whenever the listen scope changes.
export function initialChoice(listenHost: string, lan: readonly string[]): AddressChoice {
  return listensOnAll(listenHost) && lan.length > 0 ? { kind: "lan", ip: lan[0] } : LOCAL_CHOICE;
}

// The host of the address shown: a LAN address that is no longer listed
// falls back to the first one still there, then to "0.0.0.0".
export function chosenHost(choice: AddressChoice, lan: readonly string[]): string {
  if (choice.kind === "local") return LOCAL_ADDRESS;
  if (lan.includes(choice.ip)) return choice.ip;
  return lan[0] ?? "0.0.0.0";
}

export function certificateUrl(host: string, port: number): string {
  return `http://${host}:${port}/ssl`;
}

export function addressNote(choice: AddressChoice, listenHost: string): string {
  if (!listensOnAll(listenHost)) return "当前未开启局域网监听（0.0.0.0），局域网地址仅展示不可用。";
  return choice.kind === "local"
    ? "使用本地地址仅能在本机访问下载。"
    : "使用局域网地址可以让同一网络下的其他设备（如手机）扫码下载证书。";
}

export function choiceValue(choice: AddressChoice): string {
  return choice.kind === "local" ? "local" : `lan:${choice.ip}`;
}

export function choiceFromValue(value: string): AddressChoice {
  return value.startsWith("lan:") ? { kind: "lan", ip: value.slice(4) } : LOCAL_CHOICE;
}
