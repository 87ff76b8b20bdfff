// A recorded request's body as the backend stored it: only the selected row
// keeps its body in memory, so copies and resends of any other row fetch it.
import { commands, run } from "../platform/commands";
import type { InlineBody, SessionRow } from "./session";

export async function loadStoredRequestBody(sessionId: string): Promise<InlineBody | null> {
  const data: unknown = await run(commands.getSessionBody(sessionId, "Request"), {
    fallback: "The stored request body could not be loaded",
    log: false,
    thrownMessage: true,
    report: (text) => console.warn("The stored request body could not be loaded:", text),
  });
  // The answer may come as bytes rather than a list of byte values.
  if (data instanceof Uint8Array || Array.isArray(data) || typeof data === "string") return data as InlineBody;
  return null;
}

// The row's request body: the one in memory (its raw form first), else, when
// the request had one or its size is not known, the stored one.
export async function requestBodyOf(
  session: SessionRow,
  load: (sessionId: string) => Promise<InlineBody | null> = loadStoredRequestBody,
): Promise<InlineBody | null> {
  const request = session.request;
  const body = request?.rawBody ?? request?.body;
  if (body !== null && body !== undefined) return body;
  if (!request || (typeof request.bodySize === "number" && request.bodySize <= 0)) return null;
  return load(session.id);
}
