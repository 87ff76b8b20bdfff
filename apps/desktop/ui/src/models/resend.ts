// A recorded request sent once more (the retries, "编辑请求...", the response
// comparison): its headers without the ones the sender frames itself, and
// its body byte for byte, loaded from the record when the row holds none.
import type { SendRequestParams } from "../platform/bindings";
import { commands, run } from "../platform/commands";
import type { InlineBody, SessionRow } from "./session";

// The message's framing and the hop to the proxy are the sender's to write:
// a copied Content-Length would cut a longer body or leave the server waiting
// for a shorter one, a copied Host would name the old authority.
const FRAMING_HEADERS = new Set(["content-length", "host", "proxy-connection", "transfer-encoding"]);

export function resendHeaders(headers: Record<string, string> | null | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(headers ?? {}))
    if (!FRAMING_HEADERS.has(name.toLowerCase())) out[name] = value;
  return out;
}

export function bodyBytes(body: InlineBody | null | undefined): Uint8Array | null {
  if (body == null) return null;
  if (typeof body === "string") return new TextEncoder().encode(body);
  if (Array.isArray(body)) return Uint8Array.from(body);
  // Bytes from another realm (a worker) fail instanceof.
  if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  return null;
}

const strictUtf8 = new TextDecoder("utf-8", { fatal: true });

export function base64Of(bytes: Uint8Array): string {
  let binary = "";
  const step = 0x8000;
  for (let at = 0; at < bytes.length; at += step)
    binary += String.fromCharCode(...bytes.subarray(at, Math.min(at + step, bytes.length)));
  return btoa(binary);
}

// A body as the sender takes it: valid UTF-8 as text, anything else as the
// base64 of its bytes, so that no byte is changed on the way.
export function sendableBody(
  body: InlineBody | null | undefined,
): Pick<SendRequestParams, "body" | "body_base64"> & { text: string | null } {
  if (typeof body === "string") return body === "" ? { body: null, text: null } : { body, text: body };
  const bytes = bodyBytes(body);
  if (!bytes || bytes.length === 0) return { body: null, text: null };
  try {
    const text = strictUtf8.decode(bytes);
    return { body: text, text };
  } catch {
    return { body: null, body_base64: base64Of(bytes), text: null };
  }
}

export type StoredBodyLoader = (sessionId: string, side: "Request" | "Response") => Promise<InlineBody | null>;

// The body the backend stored, for a row that holds none in memory.
export const loadStoredBody: StoredBodyLoader = async (sessionId, side) => {
  const data: unknown = await run(commands.getSessionBody(sessionId, side), {
    fallback: "The stored body could not be loaded",
    log: false,
    thrownMessage: true,
    report: (text) => console.warn(`The stored ${side.toLowerCase()} body could not be loaded:`, text),
  });
  // The answer may come as bytes rather than a list of byte values.
  if (data instanceof Uint8Array || Array.isArray(data) || typeof data === "string") return data as InlineBody;
  return null;
};

interface BodyHolder {
  body?: InlineBody | null;
  rawBody?: InlineBody | null;
  bodySize?: number | null;
}

// The side's body as captured: the row's own when it holds one (only the
// selected row does), else the stored one. A side known to be empty is not asked for.
export async function capturedBody(
  sessionId: string,
  side: "Request" | "Response",
  holder: BodyHolder | null | undefined,
  load: StoredBodyLoader = loadStoredBody,
): Promise<InlineBody | null> {
  const held = holder?.rawBody ?? holder?.body;
  if (held !== null && held !== undefined) return held;
  if (!holder || holder.bodySize === 0) return null;
  return load(sessionId, side);
}

// The row's request body as captured, for what writes the request out again
// (a resend, the cURL copy, a code snippet).
export function capturedRequestBody(
  row: SessionRow,
  load: StoredBodyLoader = loadStoredBody,
): Promise<InlineBody | null> {
  return capturedBody(row.id, "Request", row.request, load);
}

// The row's request as the sender takes it.
export async function resendParams(
  row: SessionRow,
  proxy: string | null,
  load: StoredBodyLoader = loadStoredBody,
): Promise<SendRequestParams> {
  const request = row.request;
  const { body, body_base64 } = sendableBody(await capturedBody(row.id, "Request", request, load));
  const params: SendRequestParams = {
    url: request?.url || row.url || "",
    method: String(request?.method || row.method || "GET").toUpperCase(),
    headers: resendHeaders(request?.headers),
    body: body ?? null,
    proxy: proxy ?? null,
  };
  if (body_base64) params.body_base64 = body_base64;
  return params;
}
