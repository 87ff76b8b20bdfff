// "重试并对比响应(Raw)": the row's request is sent once more and the earlier
// and the new response open side by side in the diff tool's window.
import { toast } from "sonner";

import type { SendRequestResponse } from "../platform/bindings";
import { commands, run } from "../platform/commands";
import { openToolWindowWithInit } from "../platform/windows";
import { bodyText } from "../models/curl";
import { currentProxyAddress } from "../models/proxyStore";
import { requestUrl } from "../models/session";
import type { InlineBody, SessionRow } from "../models/session";
import type { DiffPayload } from "./tools";

export const NO_ORIGINAL_RESPONSE = "(无原始响应)";

export interface RawResponse {
  status: number | null | undefined;
  message: string | null | undefined;
  headers: Record<string, string> | null | undefined;
  body: string;
}

// The status line, one line a header, an empty line and the body, joined by CR LF.
export function rawResponseText(response: RawResponse): string {
  const status = `HTTP/1.1 ${response.status ?? 0} ${response.message ?? ""}`.trimEnd();
  const lines = [status];
  for (const [name, value] of Object.entries(response.headers ?? {})) lines.push(`${name}: ${value}`);
  lines.push("");
  if (response.body !== "") lines.push(response.body);
  return lines.join("\r\n");
}

// The earlier response as the row holds it; the new status stands in for a
// status the row never got.
export function originalRaw(row: SessionRow, fresh: SendRequestResponse): string {
  const response = row.response;
  if (!response) return NO_ORIGINAL_RESPONSE;
  return rawResponseText({
    status: response.statusCode || row.status || fresh.status,
    message: response.message || row.statusMessage || "",
    headers: response.headers,
    body: bodyText(response.body),
  });
}

export function modifiedRaw(fresh: SendRequestResponse): string {
  return rawResponseText({
    status: fresh.status,
    message: fresh.status_text,
    headers: fresh.headers,
    body: fresh.body ?? "",
  });
}

export function comparePayload(row: SessionRow, fresh: SendRequestResponse): DiffPayload {
  return { original: originalRaw(row, fresh), modified: modifiedRaw(fresh), language: "text" };
}

// The body a retry sends: the raw body when the row holds one, else its body.
function retryBody(row: SessionRow): string | null {
  const body: InlineBody | null | undefined = row.request?.rawBody ?? row.request?.body;
  const text = bodyText(body);
  return text === "" ? null : text;
}

export interface CompareServices {
  send: typeof commands.sendRequest;
  openDiff: (payload: DiffPayload) => Promise<unknown>;
  proxy: () => string;
}

const defaultServices: CompareServices = {
  send: (params) => commands.sendRequest(params),
  openDiff: (payload) => openToolWindowWithInit("diff-text", payload),
  proxy: currentProxyAddress,
};

export async function retryAndCompare(row: SessionRow, services: CompareServices = defaultServices): Promise<boolean> {
  try {
    const sent = services.send({
      url: requestUrl(row),
      method: String(row.request?.method || row.method || "GET").toUpperCase(),
      headers: { ...(row.request?.headers ?? {}) },
      body: retryBody(row),
      proxy: services.proxy(),
    });
    // A send that could not be made at all is the comparison's own failure,
    // below; a backend error shows its text.
    await sent;
    const fresh = await run(sent, { fallback: "重试请求失败", log: false });
    if (fresh === undefined) return false;
    await services.openDiff(comparePayload(row, fresh));
    toast.success("已打开响应 Raw 对比");
    return true;
  } catch (error) {
    console.error("重试并对比响应失败", error);
    toast.error("重试并对比响应失败");
    return false;
  }
}
