// The JSON preview's pass over its input, off the page's thread: the page
// keeps the text and gets back where each line of the indented form begins.
// The last text read stays here, so that a keystroke inside one value costs
// that value rather than the document.
import { indexJson, reindexAfterEdit } from "./jsonFormat";
import type { JsonLines } from "./jsonFormat";
import type { PreviewAsk, PreviewReply } from "./jsonPreviewClient";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<PreviewAsk>) => void) | null;
  postMessage: (message: PreviewReply, transfer: Transferable[]) => void;
};

let last: { text: string; lines: JsonLines } | null = null;

scope.onmessage = (event) => {
  const { id, text } = event.data;
  const edited = last ? reindexAfterEdit(last.text, last.lines, text) : null;
  const index = edited ? { ok: true as const, lines: edited, source: text } : indexJson(text);
  if (!index.ok) {
    last = null;
    scope.postMessage({ id, ok: false, message: index.message }, []);
    return;
  }
  last = index.source === text ? { text, lines: index.lines } : null;
  // The page gets copies: these stay for the next keystroke.
  const starts = index.lines.starts.slice(0, index.lines.count);
  const shapes = index.lines.shapes.slice(0, index.lines.count);
  scope.postMessage(
    { id, ok: true, count: index.lines.count, starts, shapes, source: index.source === text ? null : index.source },
    [starts.buffer, shapes.buffer],
  );
};
