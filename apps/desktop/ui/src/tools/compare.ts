// "重试并对比响应(Raw)": the row's request is sent once more and the earlier
// and the new response open side by side in the diff tool's window.
import { toast } from "sonner";

import type { SendRequestResponse } from "../platform/bindings";
import { commands, run } from "../platform/commands";
import { openToolWindowWithInit } from "../platform/windows";
import { bodyText } from "../models/curl";
import { loadedProxyAddress } from "../models/proxyStore";
import { capturedBody, loadStoredBody, resendParams } from "../models/resend";
import type { StoredBodyLoader } from "../models/resend";
import type { InlineBody, SessionRow } from "../models/session";
import type { DiffPayload } from "./tools";

export const NO_ORIGINAL_RESPONSE = "(无原始响应)";

export interface RawResponse {
  status: number | null | undefined;
  message: string | null | undefined;
  headers: Record<string, string> | null | undefined;
  // Set-Cookie lines the record keeps beside its headers.
  setCookies?: readonly string[] | null;
  body: string;
}

// The header lines of both sides in one form, so that only what differs is
// marked: names in lower case (HTTP does not tell them apart, and the sender
// gives them so), one line for each line that came (each Set-Cookie), sorted
// by name, lines of one name in their order.
export function comparableHeaderLines(
  headers: Record<string, string> | null | undefined,
  setCookies: readonly string[] = [],
): string[] {
  const lines: [string, string][] = [];
  for (const [name, value] of Object.entries(headers ?? {})) {
    const lower = name.toLowerCase();
    if (lower === "set-cookie" && setCookies.length > 0) continue;
    for (const line of String(value).split("\n")) lines.push([lower, line]);
  }
  for (const value of setCookies) lines.push(["set-cookie", value]);
  return lines
    .map((line, index) => ({ line, index }))
    .sort((a, b) => (a.line[0] < b.line[0] ? -1 : a.line[0] > b.line[0] ? 1 : a.index - b.index))
    .map(({ line: [name, value] }) => `${name}: ${value}`);
}

// The status line, one line a header, an empty line and the body, joined by CR LF.
export function rawResponseText(response: RawResponse): string {
  const status = `HTTP/1.1 ${response.status ?? 0} ${response.message ?? ""}`.trimEnd();
  const lines = [status, ...comparableHeaderLines(response.headers, response.setCookies ?? [])];
  lines.push("");
  if (response.body !== "") lines.push(response.body);
  return lines.join("\r\n");
}

// The earlier response as the row holds it, with its stored body when given;
// the new status stands in for a status the row never got.
export function originalRaw(row: SessionRow, fresh: SendRequestResponse, storedBody?: InlineBody | null): string {
  const response = row.response;
  if (!response) return NO_ORIGINAL_RESPONSE;
  return rawResponseText({
    status: response.statusCode || row.status || fresh.status,
    message: response.message || row.statusMessage || "",
    headers: response.headers,
    setCookies: response.setCookies,
    body: bodyText(storedBody ?? response.body),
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

export function comparePayload(
  row: SessionRow,
  fresh: SendRequestResponse,
  storedBody?: InlineBody | null,
): DiffPayload {
  return { original: originalRaw(row, fresh, storedBody), modified: modifiedRaw(fresh), language: "text" };
}

export interface CompareServices {
  send: typeof commands.sendRequest;
  openDiff: (payload: DiffPayload) => Promise<unknown>;
  proxy: () => string | Promise<string>;
  // The record's stored bodies, for a row that holds none in memory.
  loadBody?: StoredBodyLoader;
}

const defaultServices: CompareServices = {
  send: (params) => commands.sendRequest(params),
  openDiff: (payload) => openToolWindowWithInit("diff-text", payload),
  proxy: loadedProxyAddress,
};

export async function retryAndCompare(row: SessionRow, services: CompareServices = defaultServices): Promise<boolean> {
  try {
    const load = services.loadBody ?? loadStoredBody;
    // The request as it was captured, its stored body included.
    const sent = services.send(await resendParams(row, await services.proxy(), load));
    // A send that could not be made at all is the comparison's own failure,
    // below; a backend error shows its text.
    await sent;
    const fresh = await run(sent, { fallback: "重试请求失败", log: false });
    if (fresh === undefined) return false;
    const storedBody = row.response ? await capturedBody(row.id, "Response", row.response, load) : null;
    await services.openDiff(comparePayload(row, fresh, storedBody));
    toast.success("已打开响应 Raw 对比");
    return true;
  } catch (error) {
    console.error("重试并对比响应失败", error);
    toast.error("重试并对比响应失败");
    return false;
  }
}
