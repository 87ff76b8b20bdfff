// What the panels derive from a row: error messages, the breakpoint
// countdown, and the guide card's scope, reason and device platforms.
import type { SslClientScope } from "../../platform/bindings";

export const LOCAL_ADDRESSES = ["127.0.0.1", "::1", "localhost"] as const;

export function isBreakpointAbort(error: string): boolean {
  return error.includes("BP_ABORT_REQUEST") || error.includes("BP_ABORT_RESPONSE");
}

// The centred message of an error row's panel.
export function errorPanelText(error: string | null | undefined, side: "request" | "response"): string {
  const text = (error ?? "").trim();
  if (isBreakpointAbort(text)) {
    const bar = text.indexOf("|");
    const after = bar < 0 ? text : text.slice(bar + 1).trim();
    return after === "" ? "断点手动中止" : after;
  }
  if (text !== "") return text;
  return side === "request" ? "请求发生错误" : "无法解析主机名。请仔细检查域名或更改 DNS 设置，这可能会修复问题。";
}

export interface Countdown {
  // Share of the time-out still remaining, 0..1.
  share: number;
  seconds: number;
}

export function breakpointCountdown(timestampMs: number, timeoutSec: number, nowMs: number): Countdown {
  const total = Math.max(0, timeoutSec) * 1000;
  if (total <= 0) return { share: 0, seconds: 0 };
  const remaining = Math.min(total, Math.max(0, timestampMs + total - nowMs));
  return { share: remaining / total, seconds: Math.ceil(remaining / 1000) };
}

export function guideScope(
  clientScope: SslClientScope | string | null | undefined,
  clientIp: string | null | undefined,
): SslClientScope {
  if (clientScope === "local" || clientScope === "lan") return clientScope;
  const ip = (clientIp ?? "").trim().replace(/^\[|\]$/g, "");
  return (LOCAL_ADDRESSES as readonly string[]).includes(ip) ? "local" : "lan";
}

export const READY_TEXT = "HTTPS 解密前置条件已满足。请重新发起该请求，即可看到明文内容。";

export function guideReasonText(reason: string | null | undefined): string {
  switch (reason) {
    case "domain_not_enabled":
      return "HTTPS 解密开关尚未开启。";
    case "root_ca_not_installed":
      return "Vantrel 根证书尚未安装。";
    case "root_ca_not_trusted":
      return "Vantrel 根证书尚未被系统或设备信任。";
    default:
      return "当前请求仍处于加密态，尚未生成可查看的明文 HTTP 会话。";
  }
}

export function guideStatusText(mitmEnabled: boolean, trusted: boolean): string {
  return `当前状态：MITM ${mitmEnabled ? "已开启" : "未开启"}，根证书${trusted ? "已信任" : "未信任"}。`;
}

export type MobilePlatform = "ios" | "android";

// The device a user agent names: Android offers only its instructions, an
// iPhone or iPad only iOS's, anything else both (iOS first).
export function mobilePlatforms(userAgent: string | null | undefined): MobilePlatform[] {
  const agent = userAgent ?? "";
  if (/android/i.test(agent)) return ["android"];
  if (/\b(iphone|ipad|ipod)\b/i.test(agent)) return ["ios"];
  return ["ios", "android"];
}
