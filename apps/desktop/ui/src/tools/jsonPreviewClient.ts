// The page's side of the JSON preview's worker. The worker is sent a text
// once and then only the edits made to it, so a keystroke in a large document
// copies no document between the threads. Typing is faster than a pass over a
// large document, so one ask runs at a time and, of the texts typed
// meanwhile, only the latest follows. Where there are no workers the pass
// runs on the page.
import { indexJson, shiftLines } from "./jsonFormat";
import type { JsonIndex, JsonLines, TextEdit } from "./jsonFormat";

export type PreviewAsk = { id: number; text: string } | { id: number; edits: TextEdit[] };

export type PreviewReply =
  | { id: number; ok: true; count: number; starts: Uint32Array; shapes: Uint32Array; source: string | null }
  // The lines as last sent, those after each `moves[2k]` begun `moves[2k + 1]` later, in turn.
  | { id: number; ok: true; moves: number[] }
  | { id: number; ok: false; message: string };

// `revision` is the caller's count of the text the index was made from.
export type PreviewListener = (revision: number, index: JsonIndex) => void;

// Past this many edits waiting, the text goes whole.
const EDITS_WAITING = 256;

interface Pending {
  revision: number;
  text: string;
  // Those that turn the text last sent into `text`; null to send it whole.
  edits: TextEdit[] | null;
}

export class JsonPreviewer {
  private worker: Worker | null = null;
  private nextId = 1;
  private running: { id: number; revision: number; text: string } | null = null;
  private waiting: Pending | null = null;
  // Whether the worker holds a text that edits can be made to.
  private started = false;
  // The worker's lines of the text it holds, while it keeps them.
  private lines: JsonLines | null = null;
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
      const latest = this.waiting ?? this.running;
      this.running = null;
      this.waiting = null;
      if (latest) this.update(latest.revision, latest.text, null);
    };
  }

  // `text` is the caller's text at `revision`; `edits`, when known, turn
  // the text of the previous update into it.
  update(revision: number, text: string, edits: TextEdit[] | null): void {
    if (this.disposed) return;
    if (!this.worker) {
      this.listener(revision, indexJson(text));
      return;
    }
    if (this.running) {
      const before = this.waiting;
      const joined = edits && (before === null ? edits : before.edits && [...before.edits, ...edits]);
      this.waiting = { revision, text, edits: joined && joined.length <= EDITS_WAITING ? joined : null };
      return;
    }
    this.send({ revision, text, edits: this.started ? edits : null });
  }

  dispose(): void {
    this.disposed = true;
    this.worker?.terminate();
    this.worker = null;
  }

  private send({ revision, text, edits }: Pending): void {
    if (!this.worker) return;
    const id = this.nextId++;
    this.running = { id, revision, text };
    this.started = true;
    this.worker.postMessage(edits ? { id, edits } : { id, text });
  }

  private answered(reply: PreviewReply): void {
    const asked = this.running;
    if (!asked || asked.id !== reply.id || this.disposed) return;
    this.running = null;
    const waiting = this.waiting;
    this.waiting = null;
    const index = this.read(reply, asked.text);
    // The next text goes out before this one is drawn.
    if (waiting !== null) this.send(waiting);
    this.listener(asked.revision, index);
  }

  private read(reply: PreviewReply, text: string): JsonIndex {
    if (!reply.ok) {
      this.lines = null;
      return { ok: false, message: reply.message };
    }
    if ("moves" in reply) {
      const before = this.lines;
      if (before === null) throw new Error("the JSON preview's worker moved lines it never sent");
      // A copy: the lines on screen are those of the text before.
      const lines = { count: before.count, starts: before.starts.slice(0, before.count), shapes: before.shapes };
      for (let k = 0; k < reply.moves.length; k += 2) shiftLines(lines, reply.moves[k], reply.moves[k + 1]);
      this.lines = lines;
      return { ok: true, lines, source: text };
    }
    const lines = { count: reply.count, starts: reply.starts, shapes: reply.shapes };
    this.lines = reply.source === null ? lines : null;
    return { ok: true, lines, source: reply.source ?? text };
  }
}
