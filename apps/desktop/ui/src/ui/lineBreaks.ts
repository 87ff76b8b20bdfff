// Line breaks of a body edited in a text box. A <textarea> hands back every
// CR LF and lone CR as LF; a body that used CR LF (a multipart form, a raw
// HTTP message) would reach the server changed. The edit is put back on the
// text it was made to: lines the edit left alone keep their own break, new
// lines take the break the text used most.

export type LineBreak = "\r\n" | "\n" | "\r";

interface Line {
  text: string;
  // "" for the last line.
  end: LineBreak | "";
}

function splitLines(text: string): Line[] {
  const lines: Line[] = [];
  const pattern = /\r\n|\n|\r/g;
  let start = 0;
  for (let match = pattern.exec(text); match; match = pattern.exec(text)) {
    lines.push({ text: text.slice(start, match.index), end: match[0] as LineBreak });
    start = match.index + match[0].length;
  }
  lines.push({ text: text.slice(start), end: "" });
  return lines;
}

export interface LineBreakCounts {
  crlf: number;
  lf: number;
  cr: number;
}

export function countLineBreaks(text: string): LineBreakCounts {
  const counts = { crlf: 0, lf: 0, cr: 0 };
  for (const line of splitLines(text)) {
    if (line.end === "\r\n") counts.crlf += 1;
    else if (line.end === "\n") counts.lf += 1;
    else if (line.end === "\r") counts.cr += 1;
  }
  return counts;
}

// The break most of the text's lines end with; CR LF wins a tie (it is the
// one HTTP's own formats use), LF when there is none.
export function dominantLineBreak(text: string): LineBreak {
  const { crlf, lf, cr } = countLineBreaks(text);
  if (crlf === 0 && lf === 0 && cr === 0) return "\n";
  if (crlf >= lf && crlf >= cr) return "\r\n";
  return lf >= cr ? "\n" : "\r";
}

// What the editor says about the text's breaks: "CRLF", "LF", "CR", "无换行",
// or for a mix each kind with its count ("混合：CRLF 3，LF 1").
export function lineBreakLabel(text: string): string {
  const { crlf, lf, cr } = countLineBreaks(text);
  const kinds: [string, number][] = (
    [
      ["CRLF", crlf],
      ["LF", lf],
      ["CR", cr],
    ] as [string, number][]
  ).filter(([, count]) => count > 0);
  if (kinds.length === 0) return "无换行";
  if (kinds.length === 1) return kinds[0][0];
  return `混合：${kinds.map(([name, count]) => `${name} ${count}`).join("，")}`;
}

// The edited text (`after`, as a text box gives it) with the breaks of the
// text it was edited from (`before`). A text that itself holds CR did not
// come from a text box and is taken as it is.
export function restoreLineBreaks(before: string, after: string): string {
  if (after.includes("\r") || !/\r/.test(before)) return after;
  const old = splitLines(before);
  const fresh = after.split("\n");
  const shorter = Math.min(old.length, fresh.length);
  let prefix = 0;
  while (prefix < shorter && old[prefix].text === fresh[prefix]) prefix += 1;
  let suffix = 0;
  while (suffix < shorter - prefix && old[old.length - 1 - suffix].text === fresh[fresh.length - 1 - suffix])
    suffix += 1;
  const fallback = dominantLineBreak(before);
  const changedOld = old.length - prefix - suffix;
  const changedNew = fresh.length - prefix - suffix;
  const breakOf = (index: number): LineBreak => {
    let source: Line | undefined;
    if (index < prefix) source = old[index];
    else if (index >= fresh.length - suffix) source = old[old.length - (fresh.length - index)];
    else if (changedOld === changedNew) source = old[index];
    return source && source.end !== "" ? source.end : fallback;
  };
  let out = "";
  for (let i = 0; i < fresh.length; i += 1) {
    out += fresh[i];
    if (i < fresh.length - 1) out += breakOf(i);
  }
  return out;
}
