// The live session events read off the main thread. At full load the proxy
// pushes thousands of events a second, one WebSocket message each, and the
// page's main thread pays for every message it receives whatever it then does
// with it. A worker holds a socket of its own to the interface server (the
// same protocol: the token first, then the subscription call), and hands the
// main thread the events gathered, a few dozen times a second.
//
// The worker's own part is in eventStreamWorker.ts; this module is shared by
// both sides and has no DOM.

// The subscription's channel number on the worker's socket.
export const STREAM_CHANNEL = 1;
const PUSH_PREFIX = `{"channel":${STREAM_CHANNEL},"message":`;

// Messages from the worker to the page.
export type StreamMessage =
  // The events as one JSON array text, in the order they came.
  | { kind: "events"; text: string }
  // The subscription call failed: the backend's text, or the socket's.
  | { kind: "error"; error: string }
  // The socket was refused (the token or the window): nothing more comes.
  | { kind: "refused"; reason: string };

// Messages from the page to the worker.
export interface StreamStart {
  url: string;
  token: string;
  label: string;
}

// The event text of one push of the stream's channel, without parsing it when
// it has the server's plain form; null for anything else (answers, other
// channels).
export function pushBody(text: string): string | null {
  if (text.startsWith(PUSH_PREFIX) && text.endsWith("}")) return text.slice(PUSH_PREFIX.length, -1);
  if (!text.includes('"channel"')) return null;
  try {
    const message = JSON.parse(text) as { channel?: unknown; message?: unknown };
    return message.channel === STREAM_CHANNEL && "message" in message ? JSON.stringify(message.message) : null;
  } catch {
    return null;
  }
}

// Gathers event texts and gives them out as one JSON array text.
export class EventBatch {
  private parts: string[] = [];

  get size(): number {
    return this.parts.length;
  }

  add(body: string): void {
    this.parts.push(body);
  }

  take(): string | null {
    if (this.parts.length === 0) return null;
    const text = `[${this.parts.join(",")}]`;
    this.parts = [];
    return text;
  }
}

// The subscription call as the worker sends it.
export function subscribeCall(id: number): string {
  return JSON.stringify({ id, cmd: "subscribe_session_events", args: { onEvent: `__CHANNEL__:${STREAM_CHANNEL}` } });
}

// The answer to the subscription call, when `text` is it: null (not it),
// { ok: true }, or the error text.
export function subscribeAnswer(text: string, id: number): { ok: true } | { ok: false; error: string } | null {
  if (text.includes('"channel"')) return null;
  let message: { id?: unknown; err?: unknown };
  try {
    message = JSON.parse(text) as typeof message;
  } catch {
    return null;
  }
  if (message.id !== id) return null;
  if ("err" in message) return { ok: false, error: typeof message.err === "string" ? message.err : JSON.stringify(message.err) };
  return { ok: true };
}
