import { afterEach, describe, expect, test, vi } from "vitest";

import { CLIPBOARD_UNAVAILABLE, copyText } from "./clipboard";

function setClipboard(writeText: ((text: string) => Promise<void>) | null) {
  Object.defineProperty(navigator, "clipboard", { value: writeText ? { writeText } : undefined, configurable: true });
}

function setExecCommand(exec: ((command: string) => boolean) | null) {
  Object.defineProperty(document, "execCommand", { value: exec ?? undefined, configurable: true, writable: true });
}

afterEach(() => {
  setClipboard(null);
  setExecCommand(null);
  vi.restoreAllMocks();
});

describe("copyText", () => {
  test("the page's clipboard takes the text when it allows the write", async () => {
    const writes: string[] = [];
    setClipboard(async (text) => void writes.push(text));
    const exec = vi.fn(() => true);
    setExecCommand(exec);
    await copyText("curl 'x'");
    expect(writes).toEqual(["curl 'x'"]);
    expect(exec).not.toHaveBeenCalled();
  });

  test("a refused write falls back to a selection copy of a hidden text area, then gives focus back", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    setClipboard(async () => {
      throw new DOMException("Document is not focused.", "NotAllowedError");
    });
    const input = document.createElement("input");
    document.body.appendChild(input);
    input.focus();
    let selected = "";
    setExecCommand((command) => {
      const area = document.activeElement as HTMLTextAreaElement;
      selected = `${command}:${area.value.slice(area.selectionStart, area.selectionEnd)}`;
      return true;
    });
    await copyText("line 1\nline 2");
    expect(selected).toBe("copy:line 1\nline 2");
    expect(document.querySelector("textarea")).toBeNull();
    expect(document.activeElement).toBe(input);
    input.remove();
  });

  type Write = ((text: string) => Promise<void>) | null;
  type Exec = ((command: string) => boolean) | null;
  const refused: Write = async () => Promise.reject(new Error("denied"));
  const throws: Exec = () => {
    throw new Error("not supported");
  };
  const cases: [string, Write, Exec][] = [
    ["no clipboard and a refused selection copy", null, () => false],
    ["no clipboard and no selection copy", null, null],
    ["a refused write and a selection copy that throws", refused, throws],
  ];
  test.each(cases)("%s fails with the clipboard text", async (_name, write, exec) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    setClipboard(write);
    setExecCommand(exec);
    await expect(copyText("x")).rejects.toThrow(CLIPBOARD_UNAVAILABLE);
    expect(document.querySelector("textarea")).toBeNull();
  });
});
