import { describe, expect, test } from "vitest";

import { lineBreakLabel, restoreLineBreaks } from "./lineBreaks";

// What a text box hands back for a text: every CR LF and lone CR as LF.
const boxed = (text: string) => text.replace(/\r\n?/g, "\n");

const MULTIPART =
  '--b\r\nContent-Disposition: form-data; name="a"\r\n\r\nline one\nline two\r\n--b\r\nContent-Disposition: form-data; name="f"; filename="x.txt"\r\n\r\nhello\r\n--b--\r\n';

describe("restoreLineBreaks", () => {
  test.each([
    ["one character changed in a CRLF text", "a\r\nb\r\nc", (t: string) => t.replace("b", "B"), "a\r\nB\r\nc"],
    ["a line added to a CRLF text", "a\r\nb", (t: string) => t.replace("a", "a\nnew"), "a\r\nnew\r\nb"],
    ["a line removed", "a\r\nb\r\nc\r\n", (t: string) => t.replace("b\n", ""), "a\r\nc\r\n"],
    ["an LF text stays LF", "a\nb", (t: string) => t.replace("b", "c"), "a\nc"],
    ["a lone CR kept where it stood", "a\rb\r\nc", (t: string) => t.replace("c", "d"), "a\rb\r\nd"],
    ["Enter inside a CRLF line", "abcd\r\nz", (t: string) => t.replace("abcd", "ab\ncd"), "ab\r\ncd\r\nz"],
    ["the edit clears the text", "a\r\nb", () => "", ""],
  ])("%s", (_name, before, edit, expected) => {
    expect(restoreLineBreaks(before, edit(boxed(before)))).toBe(expected);
  });

  test("a multipart body keeps its CRLF and the LF inside a part", () => {
    const edited = restoreLineBreaks(MULTIPART, boxed(MULTIPART).replace("hello", "hellO"));
    expect(edited).toBe(MULTIPART.replace("hello", "hellO"));
  });

  test("a text that holds CR did not come from a text box and is kept", () => {
    expect(restoreLineBreaks("a\r\nb", "x\r\ny\nz")).toBe("x\r\ny\nz");
  });
});

describe("lineBreakLabel", () => {
  test.each([
    ["a\r\nb\r\n", "CRLF"],
    ["a\nb", "LF"],
    ["a\rb", "CR"],
    ["ab", "无换行"],
    ["a\r\nb\r\nc\nd", "混合：CRLF 2，LF 1"],
  ])("%j is %s", (text, label) => {
    expect(lineBreakLabel(text)).toBe(label);
  });
});
