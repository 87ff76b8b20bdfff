// The request body of a captured row, for what writes the request out again
// (the cURL copy, the code snippet): the body the row holds, else the one the
// backend stored. Only the selected row keeps its body in memory.
import { commands, run } from "../platform/commands";
import type { InlineBody, SessionRow } from "./session";

export type StoredBodyLoader = (sessionId: string) => Promise<InlineBody | null>;

export async function loadStoredBody(sessionId: string): Promise<InlineBody | null> {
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

// The bytes as they were sent, where the row has them apart from the decoded form.
export async function capturedRequestBody(
  row: SessionRow,
  load: StoredBodyLoader = loadStoredBody,
): Promise<InlineBody | null> {
  const request = row.request;
  const held = request?.rawBody ?? request?.body;
  if (held !== null && held !== undefined) return held;
  if (!request || (request.bodySize !== null && request.bodySize !== undefined && request.bodySize <= 0)) return null;
  return load(row.id);
}
