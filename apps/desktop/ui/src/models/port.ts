// The proxy port as a user types it.

export type PortCheck = { ok: true; port: number } | { ok: false; message: string };

export function checkPortInput(text: string): PortCheck {
  const trimmed = text.trim();
  if (trimmed === "") return { ok: false, message: "请输入代理端口" };
  if (!/^\d+$/.test(trimmed)) return { ok: false, message: "端口号需在 1 到 65535 之间" };
  const port = Number(trimmed);
  if (!Number.isInteger(port) || port < 1 || port > 65535) return { ok: false, message: "端口号需在 1 到 65535 之间" };
  return { ok: true, port };
}

// The address clients reach the proxy at: the listen address, except that all
// interfaces ("0.0.0.0") are reached on this machine as 127.0.0.1.
export function clientHost(listenHost: string): string {
  return listenHost === "0.0.0.0" || listenHost === "" ? "127.0.0.1" : listenHost;
}
