// The JSON preview's pass over its input, off the page's thread: the page
// keeps the text and gets back where each line of the indented form begins.
import { indexJson } from "./jsonFormat";
import type { PreviewAsk, PreviewReply } from "./jsonPreviewClient";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<PreviewAsk>) => void) | null;
  postMessage: (message: PreviewReply, transfer: Transferable[]) => void;
};

scope.onmessage = (event) => {
  const { id, text } = event.data;
  const index = indexJson(text);
  if (!index.ok) {
    scope.postMessage({ id, ok: false, message: index.message }, []);
    return;
  }
  const { count, starts, shapes } = index.lines;
  scope.postMessage({ id, ok: true, count, starts, shapes, source: index.source === text ? null : index.source }, [
    starts.buffer,
    shapes.buffer,
  ]);
};
