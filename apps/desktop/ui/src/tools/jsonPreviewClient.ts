// The page's side of the JSON preview's worker. Typing is faster than a pass
// over a large document, so one text is read at a time and, of those typed
// meanwhile, only the latest follows. Where there are no workers the pass
// runs on the page.
import { indexJson } from "./jsonFormat";
import type { JsonIndex } from "./jsonFormat";

export interface PreviewAsk {
  id: number;
  text: string;
}

export type PreviewReply =
  | { id: number; ok: true; count: number; starts: Uint32Array; shapes: Uint32Array; source: string | null }
  | { id: number; ok: false; message: string };

export type PreviewListener = (text: string, index: JsonIndex) => void;

export class JsonPreviewer {
  private worker: Worker | null = null;
  private nextId = 1;
  private running: PreviewAsk | null = null;
  private waiting: string | null = null;
  private disposed = false;

  constructor(private readonly listener: PreviewListener) {
    if (typeof Worker === "undefined") return;
    try {
      this.worker = new Worker(new URL("./jsonPreviewWorker.ts", import.meta.url), { name: "json-preview" });
    } catch (error) {
      console.warn("The JSON preview runs on the page:", error);
      return;
    }
    this.worker.onmessage = (event: MessageEvent<PreviewReply>) => this.answered(event.data);
    this.worker.onerror = (event) => {
      console.error("The JSON preview's worker failed; the page reads the JSON itself:", event.message);
      this.worker?.terminate();
      this.worker = null;
      const text = this.waiting ?? this.running?.text ?? null;
      this.running = null;
      this.waiting = null;
      if (text !== null) this.update(text);
    };
  }

  update(text: string): void {
    if (this.disposed) return;
    if (!this.worker) {
      this.listener(text, indexJson(text));
      return;
    }
    if (this.running) {
      this.waiting = text;
      return;
    }
    this.running = { id: this.nextId++, text };
    this.worker.postMessage(this.running);
  }

  dispose(): void {
    this.disposed = true;
    this.worker?.terminate();
    this.worker = null;
  }

  private answered(reply: PreviewReply): void {
    const asked = this.running;
    if (!asked || asked.id !== reply.id || this.disposed) return;
    this.running = null;
    const waiting = this.waiting;
    this.waiting = null;
    // The next text goes out before this one is drawn.
    if (waiting !== null) this.update(waiting);
    const index: JsonIndex = reply.ok
      ? {
          ok: true,
          lines: { count: reply.count, starts: reply.starts, shapes: reply.shapes },
          source: reply.source ?? asked.text,
        }
      : { ok: false, message: reply.message };
    this.listener(asked.text, index);
  }
}
