// The JSON preview's pass over its input, off the page's thread: the page
// sends the text once and then the edits made to it, and gets back where each
// line of the indented form begins. The text and its lines stay here, so that
// a keystroke inside one value costs that value rather than the document, and
// its answer is how far the lines after it moved.
import { applyTextEdits, indexJson, moveAfterEdit, reindexAfterEdit, shiftLines } from "./jsonFormat";
import type { JsonIndex, JsonLines, TextEdit } from "./jsonFormat";
import type { PreviewAsk, PreviewReply } from "./jsonPreviewClient";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<PreviewAsk>) => void) | null;
  postMessage: (message: PreviewReply, transfer: Transferable[]) => void;
};

let text = "";
// Those of `text`, while it reads as the JSON it is written as.
let lines: JsonLines | null = null;

// The edits made in turn, the lines moved along while each stays inside one
// value; the moves made, or null once the text is to be read whole.
function edited(edits: readonly TextEdit[]): number[] | null {
  const moves: number[] = [];
  for (const edit of edits) {
    const next = applyTextEdits(text, [edit]);
    const move = lines ? moveAfterEdit(text, lines, next, edit.at, edit.at + edit.removed) : null;
    text = next;
    if (lines === null || move === null) {
      lines = null;
      continue;
    }
    shiftLines(lines, move.line, move.shift);
    moves.push(move.line, move.shift);
  }
  return lines === null ? null : moves;
}

scope.onmessage = (event) => {
  const ask = event.data;
  let index: JsonIndex;
  if ("edits" in ask) {
    const moves = edited(ask.edits);
    if (moves !== null) {
      scope.postMessage({ id: ask.id, ok: true, moves }, []);
      return;
    }
    index = indexJson(text);
  } else {
    const again = lines ? reindexAfterEdit(text, lines, ask.text) : null;
    text = ask.text;
    index = again ? { ok: true, lines: again, source: text } : indexJson(text);
  }
  if (!index.ok) {
    lines = null;
    scope.postMessage({ id: ask.id, ok: false, message: index.message }, []);
    return;
  }
  lines = index.source === text ? index.lines : null;
  // The page gets copies: these stay for the next keystroke.
  const starts = index.lines.starts.slice(0, index.lines.count);
  const shapes = index.lines.shapes.slice(0, index.lines.count);
  scope.postMessage(
    {
      id: ask.id,
      ok: true,
      count: index.lines.count,
      starts,
      shapes,
      source: index.source === text ? null : index.source,
    },
    [starts.buffer, shapes.buffer],
  );
};
