// JSON written again with 2-space indentation. Numbers keep the digits they
// were written with (a parser's doubles would turn 12345678901234567890 into
// 12345678901234567000); strings come out as JSON.stringify writes them.
//
// One pass over the text checks it and notes where each line of the indented
// form begins; a line is written only when it is drawn, so a view of a large
// document costs the pass and the lines in sight. No React and no DOM: the
// preview's worker runs the pass.

// Each line of the indented form: where its first token is in the text, and
// its depth times two, plus one when that token is an object's key.
export interface JsonLines {
  count: number;
  starts: Uint32Array;
  shapes: Uint32Array;
}

// `source` is the text the lines point into: the input itself, but for the
// parser's form of it should the pass ever refuse what the parser reads.
export type JsonIndex = { ok: true; lines: JsonLines; source: string } | { ok: false; message: string };

const TAB = 0x09;
const LF = 0x0a;
const CR = 0x0d;
const SPACE = 0x20;
const QUOTE = 0x22;
const PLUS = 0x2b;
const COMMA = 0x2c;
const MINUS = 0x2d;
const DOT = 0x2e;
const SLASH = 0x2f;
const ZERO = 0x30;
const NINE = 0x39;
const COLON = 0x3a;
const OPEN_BRACKET = 0x5b;
const BACKSLASH = 0x5c;
const CLOSE_BRACKET = 0x5d;
const OPEN_BRACE = 0x7b;
const CLOSE_BRACE = 0x7d;

class Malformed extends Error {}

function isSpace(c: number): boolean {
  return c === SPACE || c === LF || c === CR || c === TAB;
}

function skipSpace(text: string, i: number): number {
  const n = text.length;
  while (i < n && isSpace(text.charCodeAt(i))) i += 1;
  return i;
}

function isHex(c: number): boolean {
  return (c >= ZERO && c <= NINE) || (c >= 0x41 && c <= 0x46) || (c >= 0x61 && c <= 0x66);
}

// The end of the string that opens at `i`, its escapes checked.
function stringEnd(text: string, i: number): number {
  const n = text.length;
  i += 1;
  for (;;) {
    if (i >= n) throw new Malformed();
    const c = text.charCodeAt(i);
    if (c === QUOTE) return i + 1;
    if (c < 0x20) throw new Malformed();
    if (c === BACKSLASH) {
      const e = text.charCodeAt(i + 1);
      if (e === 0x75) {
        for (let k = 2; k < 6; k += 1) if (!isHex(text.charCodeAt(i + k))) throw new Malformed();
        i += 6;
        continue;
      }
      // " \ / b f n r t
      if (
        e !== QUOTE &&
        e !== BACKSLASH &&
        e !== SLASH &&
        e !== 0x62 &&
        e !== 0x66 &&
        e !== 0x6e &&
        e !== 0x72 &&
        e !== 0x74
      )
        throw new Malformed();
      i += 2;
      continue;
    }
    i += 1;
  }
}

function digitsEnd(text: string, i: number): number {
  const start = i;
  for (let c = text.charCodeAt(i); c >= ZERO && c <= NINE; c = text.charCodeAt(i)) i += 1;
  if (i === start) throw new Malformed();
  return i;
}

// The end of the number that starts at `i`, in JSON's grammar.
function numberEnd(text: string, i: number): number {
  if (text.charCodeAt(i) === MINUS) i += 1;
  if (text.charCodeAt(i) === ZERO) i += 1;
  else i = digitsEnd(text, i);
  if (text.charCodeAt(i) === DOT) i = digitsEnd(text, i + 1);
  const e = text.charCodeAt(i);
  if (e === 0x65 || e === 0x45) {
    i += 1;
    const sign = text.charCodeAt(i);
    if (sign === PLUS || sign === MINUS) i += 1;
    i = digitsEnd(text, i);
  }
  return i;
}

// The end of the scalar (string, number, true, false, null) at `i`.
function scalarEnd(text: string, i: number): number {
  const c = text.charCodeAt(i);
  if (c === QUOTE) return stringEnd(text, i);
  if (c === MINUS || (c >= ZERO && c <= NINE)) return numberEnd(text, i);
  for (const word of ["true", "false", "null"]) if (text.startsWith(word, i)) return i + word.length;
  throw new Malformed();
}

class LineList {
  count = 0;
  starts: Uint32Array;
  shapes: Uint32Array;
  constructor(capacity: number) {
    this.starts = new Uint32Array(capacity);
    this.shapes = new Uint32Array(capacity);
  }
  add(start: number, depth: number, key: boolean): void {
    if (this.count === this.starts.length) {
      const starts = new Uint32Array(this.count * 2);
      const shapes = new Uint32Array(this.count * 2);
      starts.set(this.starts);
      shapes.set(this.shapes);
      this.starts = starts;
      this.shapes = shapes;
    }
    this.starts[this.count] = start;
    this.shapes[this.count] = depth * 2 + (key ? 1 : 0);
    this.count += 1;
  }
}

// The pass: checks the whole text and notes the lines. Containers are kept
// on a stack of its own, so depth costs no call stack.
function scan(text: string): JsonLines {
  const n = text.length;
  const lines = new LineList(Math.max(64, n >> 4));
  // 1 for an object, 0 for an array, per open container.
  const stack: number[] = [];
  let i = skipSpace(text, 0);
  lines.add(i, 0, false);
  let expectValue = true;
  for (;;) {
    if (expectValue) {
      const c = text.charCodeAt(i);
      if (c === OPEN_BRACE || c === OPEN_BRACKET) {
        const object = c === OPEN_BRACE;
        i = skipSpace(text, i + 1);
        if (text.charCodeAt(i) === (object ? CLOSE_BRACE : CLOSE_BRACKET)) {
          i += 1;
          expectValue = false;
          continue;
        }
        stack.push(object ? 1 : 0);
        lines.add(i, stack.length, object);
        if (object) i = keyEnd(text, i);
        continue;
      }
      i = scalarEnd(text, i);
      expectValue = false;
      continue;
    }
    i = skipSpace(text, i);
    if (stack.length === 0) {
      if (i < n) throw new Malformed();
      return { count: lines.count, starts: lines.starts, shapes: lines.shapes };
    }
    const object = stack[stack.length - 1] === 1;
    const c = text.charCodeAt(i);
    if (c === COMMA) {
      i = skipSpace(text, i + 1);
      lines.add(i, stack.length, object);
      if (object) i = keyEnd(text, i);
      expectValue = true;
      continue;
    }
    if (c !== (object ? CLOSE_BRACE : CLOSE_BRACKET)) throw new Malformed();
    stack.pop();
    lines.add(i, stack.length, false);
    i += 1;
  }
}

// Past an object's key and its colon, to where the value begins.
function keyEnd(text: string, i: number): number {
  if (text.charCodeAt(i) !== QUOTE) throw new Malformed();
  i = skipSpace(text, stringEnd(text, i));
  if (text.charCodeAt(i) !== COLON) throw new Malformed();
  return skipSpace(text, i + 1);
}

function parserMessage(text: string): string | null {
  try {
    JSON.parse(text);
    return null;
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
}

// The lines of the indented form, or the parser's own message for a text
// that is not JSON. An empty text has no lines.
export function indexJson(text: string): JsonIndex {
  if (text.trim() === "")
    return { ok: true, lines: { count: 0, starts: new Uint32Array(0), shapes: new Uint32Array(0) }, source: text };
  try {
    return { ok: true, lines: scan(text), source: text };
  } catch (error) {
    if (!(error instanceof Malformed)) throw error;
  }
  const message = parserMessage(text);
  // The pass and the parser read the same grammar; should they ever differ,
  // the parser has the last word.
  if (message !== null) return { ok: false, message };
  const source = JSON.stringify(JSON.parse(text), null, 2);
  return { ok: true, lines: scan(source), source };
}

const indents: string[] = [""];
function indent(depth: number): string {
  while (indents.length <= depth) indents.push(`${indents[indents.length - 1]}  `);
  return indents[depth];
}

function stringOut(lexeme: string): string {
  // Only \/ and \u escapes are written otherwise by JSON.stringify.
  return lexeme.includes("\\/") || lexeme.includes("\\u") ? JSON.stringify(JSON.parse(lexeme) as string) : lexeme;
}

function scalarOut(text: string, start: number, end: number): string {
  const lexeme = text.slice(start, end);
  return text.charCodeAt(start) === QUOTE ? stringOut(lexeme) : lexeme;
}

// Line `line` of the indented form of `text`, which `lines` was made from.
export function jsonLine(text: string, lines: JsonLines, line: number): string {
  let i = lines.starts[line];
  const shape = lines.shapes[line];
  let out = indent(shape >> 1);
  const c = text.charCodeAt(i);
  if (c === CLOSE_BRACE || c === CLOSE_BRACKET) {
    out += text[i];
    i += 1;
  } else {
    if (shape & 1) {
      const end = stringEnd(text, i);
      out += `${stringOut(text.slice(i, end))}: `;
      i = skipSpace(text, skipSpace(text, end) + 1);
    }
    const v = text.charCodeAt(i);
    if (v === OPEN_BRACE || v === OPEN_BRACKET) {
      const close = v === OPEN_BRACE ? CLOSE_BRACE : CLOSE_BRACKET;
      const next = skipSpace(text, i + 1);
      if (text.charCodeAt(next) !== close) return out + text[i];
      out += v === OPEN_BRACE ? "{}" : "[]";
      i = next + 1;
    } else {
      const end = scalarEnd(text, i);
      out += scalarOut(text, i, end);
      i = end;
    }
  }
  return text.charCodeAt(skipSpace(text, i)) === COMMA ? `${out},` : out;
}

// The whole indented form.
export function jsonLinesText(text: string, lines: JsonLines): string {
  const out: string[] = new Array<string>(lines.count);
  for (let line = 0; line < lines.count; line += 1) out[line] = jsonLine(text, lines, line);
  return out.join("\n");
}

export type JsonFormat = { ok: true; formatted: string } | { ok: false; message: string };

// The text written again with 2-space indentation; empty input gives empty output.
export function formatJsonText(text: string): JsonFormat {
  const index = indexJson(text);
  return index.ok ? { ok: true, formatted: jsonLinesText(index.source, index.lines) } : index;
}

// ---- After an edit ----------------------------------------------------------
// Typing in a large document mostly changes one value: the lines then stay
// as they were, those after it shifted. Anything else is read again whole.

const BLOCK = 4096;

function commonPrefix(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  let i = 0;
  // Whole blocks first: comparing slices runs at memory speed.
  while (i + BLOCK <= n && a.slice(i, i + BLOCK) === b.slice(i, i + BLOCK)) i += BLOCK;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i += 1;
  return i;
}

function commonSuffix(a: string, b: string, limit: number): number {
  let k = 0;
  while (
    k + BLOCK <= limit &&
    a.slice(a.length - k - BLOCK, a.length - k) === b.slice(b.length - k - BLOCK, b.length - k)
  )
    k += BLOCK;
  while (k < limit && a.charCodeAt(a.length - 1 - k) === b.charCodeAt(b.length - 1 - k)) k += 1;
  return k;
}

// The last line whose first token starts at or before `at`.
function lineAt(lines: JsonLines, at: number): number {
  let low = 0;
  let high = lines.count - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (lines.starts[middle] <= at) low = middle;
    else high = middle - 1;
  }
  return low;
}

// The scalar tokens of one line: its key, and its value unless that opens a container.
function lineScalars(text: string, lines: JsonLines, line: number): [number, number][] {
  let i = lines.starts[line];
  const c = text.charCodeAt(i);
  if (c === CLOSE_BRACE || c === CLOSE_BRACKET) return [];
  const tokens: [number, number][] = [];
  if (lines.shapes[line] & 1) {
    const end = stringEnd(text, i);
    tokens.push([i, end]);
    i = skipSpace(text, skipSpace(text, end) + 1);
  }
  const v = text.charCodeAt(i);
  if (v !== OPEN_BRACE && v !== OPEN_BRACKET) tokens.push([i, scalarEnd(text, i)]);
  return tokens;
}

// One change to a text: `removed` characters at `at` give way to `text`.
export interface TextEdit {
  at: number;
  removed: number;
  text: string;
}

// `text` with `edits` made in turn, each at an offset into what the ones
// before it left.
export function applyTextEdits(text: string, edits: readonly TextEdit[]): string {
  for (const edit of edits) text = text.slice(0, edit.at) + edit.text + text.slice(edit.at + edit.removed);
  return text;
}

// Where the lines move when `next` is `previous` with its text from `from` to
// `to` replaced, inside one scalar that is still one scalar: the lines after
// `line` begin `shift` later. Null when `next` must be read whole.
export function moveAfterEdit(
  previous: string,
  lines: JsonLines,
  next: string,
  from: number,
  to: number,
): { line: number; shift: number } | null {
  if (lines.count === 0) return null;
  const shift = next.length - previous.length;
  const line = lineAt(lines, from);
  try {
    for (const [start, end] of lineScalars(previous, lines, line)) {
      // A string keeps its quotes; a number or word may grow at either end.
      const quoted = previous.charCodeAt(start) === QUOTE;
      const inside = quoted ? from > start && to <= end - 1 : from >= start && to <= end;
      if (!inside) continue;
      if (quoted !== (next.charCodeAt(start) === QUOTE) || scalarEnd(next, start) !== end + shift) return null;
      return { line, shift };
    }
  } catch (error) {
    if (error instanceof Malformed) return null;
    throw error;
  }
  return null;
}

// The lines after `line` moved by `shift`, in place.
export function shiftLines(lines: JsonLines, line: number, shift: number): void {
  const starts = lines.starts;
  for (let k = line + 1; k < lines.count; k += 1) starts[k] += shift;
}

// The lines of `next`, when it differs from `previous` (whose lines these are)
// inside one scalar that is still one scalar; null when it must be read whole.
export function reindexAfterEdit(previous: string, lines: JsonLines, next: string): JsonLines | null {
  if (lines.count === 0) return null;
  const p = commonPrefix(previous, next);
  const s = commonSuffix(previous, next, Math.min(previous.length, next.length) - p);
  const move = moveAfterEdit(previous, lines, next, p, previous.length - s);
  if (move === null) return null;
  const moved = {
    count: lines.count,
    starts: lines.starts.slice(0, lines.count),
    shapes: lines.shapes.slice(0, lines.count),
  };
  shiftLines(moved, move.line, move.shift);
  return moved;
}
