// The JSON preview's pass over its input, as its worker runs it: it is sent
// a text once and then the edits made to it, and answers where each line of
// the indented form begins. The text and its lines stay here, so that a
// keystroke inside one value costs that value rather than the document, and
// its answer is how far the lines after it moved.
import { applyTextEdits, indexJson, moveAfterEdit, reindexAfterEdit, shiftLines } from "./jsonFormat";
import type { JsonIndex, JsonLines, TextEdit } from "./jsonFormat";
import type { PreviewAsk, PreviewReply } from "./jsonPreviewClient";

export class PreviewReader {
  private text = "";
  // Those of `text`, while it reads as the JSON it is written as.
  private lines: JsonLines | null = null;

  // The answer, with the buffers it hands over.
  answer(ask: PreviewAsk): { reply: PreviewReply; transfer: Transferable[] } {
    let index: JsonIndex;
    if ("edits" in ask) {
      const moves = this.edited(ask.edits);
      if (moves !== null) return { reply: { id: ask.id, ok: true, moves }, transfer: [] };
      index = indexJson(this.text);
    } else {
      const again = this.lines ? reindexAfterEdit(this.text, this.lines, ask.text) : null;
      this.text = ask.text;
      index = again ? { ok: true, lines: again, source: ask.text } : indexJson(ask.text);
    }
    if (!index.ok) {
      this.lines = null;
      return { reply: { id: ask.id, ok: false, message: index.message }, transfer: [] };
    }
    const own = index.source === this.text;
    this.lines = own ? index.lines : null;
    // The page gets copies: these stay for the next keystroke.
    const starts = index.lines.starts.slice(0, index.lines.count);
    const shapes = index.lines.shapes.slice(0, index.lines.count);
    return {
      reply: { id: ask.id, ok: true, count: index.lines.count, starts, shapes, source: own ? null : index.source },
      transfer: [starts.buffer, shapes.buffer],
    };
  }

  // The edits made in turn, the lines moved along while each stays inside
  // one value; the moves made, or null once the text is to be read whole.
  private edited(edits: readonly TextEdit[]): number[] | null {
    const moves: number[] = [];
    for (const edit of edits) {
      const next = applyTextEdits(this.text, [edit]);
      const move = this.lines ? moveAfterEdit(this.text, this.lines, next, edit.at, edit.at + edit.removed) : null;
      this.text = next;
      if (this.lines === null || move === null) {
        this.lines = null;
        continue;
      }
      shiftLines(this.lines, move.line, move.shift);
      moves.push(move.line, move.shift);
    }
    return this.lines === null ? null : moves;
  }
}
