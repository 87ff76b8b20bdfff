import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

import { applyTextEdits, indexJson } from "./jsonFormat";
import type { JsonIndex, TextEdit } from "./jsonFormat";
import { JsonPreviewer } from "./jsonPreviewClient";
import type { PreviewAsk, PreviewReply } from "./jsonPreviewClient";
import { PreviewReader } from "./jsonPreviewReader";

// A worker that reads as the real one does, answering only when told to.
class HeldWorker {
  static last: HeldWorker | null = null;
  onmessage: ((event: MessageEvent<PreviewReply>) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  readonly asks: PreviewAsk[] = [];
  readonly replies: PreviewReply[] = [];
  private readonly reader = new PreviewReader();
  private held: PreviewAsk[] = [];
  constructor() {
    HeldWorker.last = this;
  }
  postMessage(ask: PreviewAsk): void {
    const copy = structuredClone(ask);
    this.asks.push(copy);
    this.held.push(copy);
  }
  answer(): void {
    while (this.held.length > 0) {
      const ask = this.held.shift()!;
      const reply = structuredClone(this.reader.answer(ask).reply);
      this.replies.push(reply);
      this.onmessage?.({ data: reply } as MessageEvent<PreviewReply>);
    }
  }
  terminate(): void {}
}

const DOCUMENT = JSON.stringify(
  Array.from({ length: 30 }, (_, i) => ({ id: `9007199254740993${i}`, name: `item ${i}`, tags: ["a", "b"] })),
).replace(/"id":"(\d+)"/g, '"id":$1');
const at = (needle: string, from = 0) => DOCUMENT.indexOf(needle, from);
const typed = (offset: number, text: string): TextEdit[] => [{ at: offset, removed: 0, text }];

type Step = TextEdit[] | { whole: string } | "answer";

// What a field reports, step by step; every answer is checked against a
// whole read of the text it was asked for, and the last one is of the last text.
function run(steps: Step[]) {
  const previewer = new JsonPreviewer((revision, index) => shown.push({ revision, index }));
  const shown: { revision: number; index: JsonIndex }[] = [];
  const texts = [DOCUMENT];
  previewer.update(0, DOCUMENT, null);
  for (const step of steps) {
    if (step === "answer") {
      HeldWorker.last!.answer();
      continue;
    }
    const text = "whole" in step ? step.whole : applyTextEdits(texts[texts.length - 1], step);
    texts.push(text);
    previewer.update(texts.length - 1, text, "whole" in step ? null : step);
  }
  HeldWorker.last!.answer();
  for (const { revision, index } of shown) {
    const whole = indexJson(texts[revision]);
    if (!whole.ok) {
      expect(index).toEqual(whole);
      continue;
    }
    expect(index.ok).toBe(true);
    if (!index.ok) continue;
    expect(index.source).toBe(texts[revision]);
    expect([...index.lines.starts.slice(0, index.lines.count)]).toEqual([
      ...whole.lines.starts.slice(0, whole.lines.count),
    ]);
    expect([...index.lines.shapes.slice(0, index.lines.count)]).toEqual([
      ...whole.lines.shapes.slice(0, whole.lines.count),
    ]);
  }
  expect(shown[shown.length - 1].revision).toBe(texts.length - 1);
  return { shown: shown.map((view) => view.revision), worker: HeldWorker.last! };
}

describe("the JSON preview's worker is sent edits", () => {
  beforeEach(() => vi.stubGlobal("Worker", HeldWorker));
  afterEach(() => vi.unstubAllGlobals());

  test("digits typed into a number come back as lines moved, the document sent once", () => {
    const { shown, worker } = run([typed(7, "4"), "answer", typed(7, "2"), "answer", typed(at("item 3") + 2 + 2, "x")]);
    expect(shown).toEqual([0, 1, 2, 3]);
    expect(worker.asks.filter((ask) => "text" in ask)).toHaveLength(1);
    expect(worker.replies.slice(1).every((reply) => reply.ok && "moves" in reply)).toBe(true);
  });

  test("what is typed while a text is read goes together, and only the latest is shown", () => {
    const { shown, worker } = run([typed(7, "1"), typed(8, "2"), typed(9, "3"), "answer", typed(7, "4")]);
    expect(shown).toEqual([0, 3, 4]);
    expect(worker.asks.map((ask) => ("edits" in ask ? ask.edits.length : "text"))).toEqual(["text", 3, 1]);
  });

  test.each<[string, Step[]]>([
    ["a comma typed into a number, then taken out", [typed(8, ","), "answer", [{ at: 8, removed: 1, text: "" }]]],
    ["a quote typed into a string", [typed(at("item 2") + 2, '"'), "answer", typed(at("item 4"), "y")]],
    ["a key renamed after the text stopped being JSON", [typed(1, "{"), "answer", typed(at("name") + 1, "n")]],
    [
      "two edits of one change, the later first",
      [
        [
          { at: at("item 9") + 4, removed: 0, text: "z" },
          { at: 7, removed: 1, text: "8" },
        ],
        "answer",
      ],
    ],
    ["a text put in whole, then typed into", [{ whole: '{"a":[1,2]}' }, "answer", typed(6, "0")]],
    ["an emptied text, then a value typed", [[{ at: 0, removed: DOCUMENT.length, text: "" }], "answer", typed(0, "7")]],
  ])("%s reads as the whole text does", (_name, steps) => {
    run(steps);
  });
});
