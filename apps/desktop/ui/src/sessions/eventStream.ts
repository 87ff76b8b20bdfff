// The live session events read off the main thread. At full load the proxy
// pushes thousands of events a second, one WebSocket message each, and the
// page's main thread pays for every message it receives whatever it then does
// with it. A worker holds a socket of its own to the interface server (the
// same protocol: the token first, then the subscription call), and hands the
// main thread the events gathered, a few dozen times a second.
//
// The worker's own part is in eventStreamWorker.ts; this module is shared by
// both sides and has no DOM.

import { subscriptions } from "../platform/bindings";
import type { SessionEventForm } from "../platform/bindings";
import { callText, channelMarker, pushBody as channelPushBody, readMessage } from "../platform/wire";
import { dropSupersededStages } from "./eventCoalesce";

// The subscription's channel number on the worker's socket.
export const STREAM_CHANNEL = 1;
// How long the worker gathers events before it hands them to the page.
export const GATHER_MS = 16;

// Messages from the worker to the page.
export type StreamMessage =
  // The events as one JSON array text, in the order they came.
  | { kind: "events"; text: string }
  // The answer to a take: the events gathered until then (null: none).
  | { kind: "taken"; text: string | null }
  // The subscription call was answered: the events flow from here on.
  | { kind: "subscribed" }
  // The subscription call failed: the backend's text, or the socket's.
  | { kind: "error"; error: string }
  // The socket was refused (the token or the window): nothing more comes.
  | { kind: "refused"; reason: string };

// Messages from the page to the worker: the first starts it; a take asks for
// the events gathered so far at once (the page is about to merge).
export interface StreamStart {
  kind: "start";
  url: string;
  token: string;
  label: string;
}
export type PageMessage = StreamStart | { kind: "take" };

// The event text of one push of the stream's channel, without parsing it when
// it has the server's plain form; null for anything else (answers, other
// channels).
export function pushBody(text: string): string | null {
  return channelPushBody(text, STREAM_CHANNEL);
}

interface Part {
  // The event's own text, when it came alone; null for one of several.
  text: string | null;
  event: unknown;
}

// Gathers event texts and gives them out as one JSON array text, without the
// stages that a completion in the same batch makes redundant (see
// eventCoalesce.ts): the page then reads and merges a third of the events of
// a busy stream. Reading them here costs the worker, not the page.
export class EventBatch {
  private parts: Part[] = [];

  get size(): number {
    return this.parts.length;
  }

  // One push: an event, or several queued together as an array.
  add(body: string): void {
    let event: unknown;
    try {
      event = JSON.parse(body);
    } catch (error) {
      // Left out: in the array it would make the whole batch unreadable.
      console.error("Failed to read session events:", error);
      return;
    }
    if (Array.isArray(event)) {
      for (const each of event) this.parts.push({ text: null, event: each });
    } else this.parts.push({ text: body, event });
  }

  take(): string | null {
    if (this.parts.length === 0) return null;
    const kept = dropSupersededStages(
      this.parts,
      (part) => part.event,
      (part) => (part.text = null),
    );
    this.parts = [];
    let text = "[";
    for (let i = 0; i < kept.length; i++)
      text += (i === 0 ? "" : ",") + (kept[i].text ?? JSON.stringify(kept[i].event));
    return `${text}]`;
  }
}

// The form the page takes the events in: no bodies (a body is loaded when it
// is shown), nothing the page does not read, a completion without what its
// stages said (see eventMapping.ts).
export const PAGE_EVENT_FORM: SessionEventForm = "lean";

// The subscription call as the worker sends it.
export function subscribeCall(id: number): string {
  const { command, channel } = subscriptions.subscribeSessionEvents;
  return callText(id, command, { [channel]: channelMarker(STREAM_CHANNEL), form: PAGE_EVENT_FORM });
}

// The answer to the subscription call, when `text` is it: null (not it),
// { ok: true }, or the error text.
export function subscribeAnswer(text: string, id: number): { ok: true } | { ok: false; error: string } | null {
  if (text.includes('"channel"')) return null;
  const message = readMessage(text);
  if (message?.kind !== "answer" || message.id !== id) return null;
  return message.ok ? { ok: true } : { ok: false, error: message.error };
}
