// Checks of single values the editor takes as typed: a host, a header name, a
// port, and the advanced port field's text to and from a port matcher.
import type { PortMatcherConfig } from "../../../platform/bindings";

const IPV4_RE = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

export function hostCheck(host: string): string | null {
  if (/\s/.test(host)) return "域名中不能包含空白字符";
  if (host.startsWith(".") || host.endsWith(".") || host.includes("..")) return "域名格式无效";
  const v4 = IPV4_RE.exec(host);
  if (v4) return v4.slice(1).every((part) => Number(part) <= 255) ? null : "域名格式无效";
  if (host.startsWith("[")) return /^\[[0-9A-Fa-f:.]+\]$/.test(host) ? null : "域名格式无效";
  for (const raw of host.split(".")) {
    const label = raw.replace(/\{[A-Za-z_]\w*\}/g, "a").replace(/\*/g, "a");
    if (!/^[A-Za-z0-9-]+$/.test(label) || label.startsWith("-") || label.endsWith("-")) return "域名格式无效";
  }
  return null;
}

const TOKEN_RE = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
export function isHttpToken(name: string): boolean {
  return TOKEN_RE.test(name);
}

export function isPort(value: unknown): boolean {
  return typeof value === "number" && Number.isInteger(value) && value >= 1 && value <= 65535;
}

export type PortParse = { port: PortMatcherConfig | null } | { error: string };

// The advanced port field: empty removes the port; "a-b" a range, "a,b" a list.
export function parsePortText(text: string): PortParse {
  const value = text.replace(/，/g, ",").trim();
  if (value === "") return { port: null };
  const num = (s: string) => (/^\d+$/.test(s.trim()) ? Number(s.trim()) : NaN);
  if (value.includes("-")) {
    const parts = value.split("-");
    if (parts.length !== 2) return { error: "端口范围格式无效" };
    const [a, b] = parts.map(num) as [number, number];
    if (!isPort(a) || !isPort(b) || a > b) return { error: "端口范围格式无效" };
    return { port: { type: "range", value: [a, b] } };
  }
  if (value.includes(",")) {
    const list = value.split(",").map(num);
    if (list.length === 0 || !list.every(isPort)) return { error: "端口列表格式无效" };
    return { port: { type: "list", value: list } };
  }
  const single = num(value);
  if (!isPort(single)) return { error: "端口格式无效" };
  return { port: { type: "single", value: single } };
}

export function portToText(port: PortMatcherConfig | null | undefined): string {
  if (!port) return "";
  const v = port.value;
  if (Array.isArray(v)) return port.type === "range" ? v.join("-") : v.join(", ");
  return String(v);
}
