// The interface server's /ipc protocol, as the page and its workers speak it.
// No DOM here: the page's transport (transport.ts) and the session events'
// worker (sessions/eventStreamWorker.ts) both build and read their messages
// with these functions.
//
// A socket opens with a hello (the page's token and window); then each call
// is a JSON text {id, cmd, args}, answered by {id, ok} or {id, err}, or, for
// an answer that is a list of byte values, by a binary frame (the id in four
// bytes, little endian, then the bytes). A push channel is handed to a
// command as the text "__CHANNEL__:<n>" and its messages come as
// {channel: n, message}. The server closes a socket whose token or window it
// refuses with code 1008.

export const CHANNEL_PREFIX = "__CHANNEL__:";

// The close code of a refused token or window: trying again changes nothing.
export const REFUSED_CLOSE_CODE = 1008;

// The first message on a new socket. With `binary`, answers that are lists of
// byte values come as binary frames.
export function helloText(token: string | null, label: string, binary = false): string {
  return JSON.stringify(binary ? { token, window: label, binary: true } : { token, window: label });
}

// The call a new socket makes after its hello. The server answers calls only
// once it took the token (it closes a refused socket with 1008 instead), so
// its answer, whatever it is, says the page is connected.
export const ACCEPTANCE_CHECK = "plugin:app|version";

// A command call.
export function callText(id: number, cmd: string, args: Record<string, unknown>): string {
  return JSON.stringify({ id, cmd, args });
}

// How a channel is named in a call's arguments.
export function channelMarker(id: number): string {
  return `${CHANNEL_PREFIX}${id}`;
}

// The wait before the attempt-th reconnection (1 for the first): a quarter
// second, doubling, at most three seconds.
export function reconnectDelay(attempt: number): number {
  return Math.min(250 * 2 ** Math.min(attempt - 1, 4), 3000);
}

// A message from the server, read: a push of a channel, or the answer to a
// call (its value, or the backend's error text).
export type ServerMessage =
  | { kind: "push"; channel: number; message: unknown }
  | { kind: "answer"; id: number; ok: true; value: unknown }
  | { kind: "answer"; id: number; ok: false; error: string };

// A text frame read; null for anything that is not one of the server's
// messages.
export function readMessage(text: string): ServerMessage | null {
  let message: { id?: unknown; ok?: unknown; err?: unknown; channel?: unknown; message?: unknown };
  try {
    message = JSON.parse(text) as typeof message;
  } catch {
    return null;
  }
  if (message === null || typeof message !== "object") return null;
  if (typeof message.channel === "number") return { kind: "push", channel: message.channel, message: message.message };
  if (typeof message.id !== "number") return null;
  if ("err" in message) return { kind: "answer", id: message.id, ok: false, error: errorOf(message.err) };
  return { kind: "answer", id: message.id, ok: true, value: message.ok ?? null };
}

function errorOf(err: unknown): string {
  return typeof err === "string" ? err : JSON.stringify(err);
}

// A binary answer read: the call's id and its bytes; null for a frame too
// short to hold an id.
export function readBinaryAnswer(data: ArrayBuffer): { id: number; bytes: Uint8Array } | null {
  if (data.byteLength < 4) return null;
  return { id: new DataView(data).getUint32(0, true), bytes: new Uint8Array(data, 4) };
}

// The message text of one push of `channel` without parsing it, when it has
// the server's plain form ({"channel":n,"message":...}); null for anything
// else (answers, other channels).
export function pushBody(text: string, channel: number): string | null {
  const prefix = `{"channel":${channel},"message":`;
  if (text.startsWith(prefix) && text.endsWith("}")) return text.slice(prefix.length, -1);
  if (!text.includes('"channel"')) return null;
  const read = readMessage(text);
  return read?.kind === "push" && read.channel === channel && read.message !== undefined
    ? JSON.stringify(read.message)
    : null;
}
