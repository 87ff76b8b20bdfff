// What the tools' browser tests share: reading the code editor's texts,
// choosing from a select, and running generated code as its user would.
import { execFile } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { expect } from "vitest";
import type { Locator, Page } from "playwright-core";

// Editors and converters load on first use; a loaded machine takes seconds.
export function poll<T>(read: () => Promise<T> | T) {
  return expect.poll(read, { timeout: 15000, interval: 50 });
}

export function toast(page: Page, text: string): Locator {
  return page.locator("[data-sonner-toast]", { hasText: text });
}

// The code editor's own global: the texts it holds, whatever part of them it draws.
interface MonacoGlobal {
  editor: {
    getEditors(): { getContainerDomNode(): HTMLElement; getValue(): string }[];
    getDiffEditors(): { getModel(): { original: { getValue(): string }; modified: { getValue(): string } } | null }[];
  };
}

// The editor's global is there while its files are still loading; a call
// into it then sets its services up without the features still to come, and
// every editor the page makes after throws. So it is read only once an editor
// stands in the page, which only a fully loaded editor makes.

// The text of the code view inside `scope` ("" until the editor is there).
export async function codeIn(scope: Locator): Promise<string> {
  return scope
    .evaluate((root) => {
      if (!root.querySelector(".monaco-editor")) return "";
      const monaco = (window as unknown as { monaco?: MonacoGlobal }).monaco;
      const editor = monaco?.editor.getEditors().find((candidate) => root.contains(candidate.getContainerDomNode()));
      return editor?.getValue() ?? "";
    })
    .catch(() => "");
}

// The texts of both sides of the diff editor ("" until it is there).
export async function diffSides(page: Page): Promise<{ original: string; modified: string }> {
  return page.evaluate(() => {
    if (!document.querySelector(".monaco-diff-editor")) return { original: "", modified: "" };
    const monaco = (window as unknown as { monaco?: MonacoGlobal }).monaco;
    const model = monaco?.editor.getDiffEditors()[0]?.getModel();
    return { original: model?.original.getValue() ?? "", modified: model?.modified.getValue() ?? "" };
  });
}

export async function diffSide(page: Page, side: "original" | "modified"): Promise<string> {
  return (await diffSides(page))[side];
}

export async function chooseOption(page: Page, trigger: Locator, name: string): Promise<void> {
  await trigger.click();
  await page.getByRole("option", { name, exact: true }).click();
}

// Runs generated code as its user would: shell text with sh, Python with
// python3, Node.js code as a module, in a scratch folder of its own.
export async function runSnippet(runner: "sh" | "python3" | "node", code: string): Promise<void> {
  const dir = mkdtempSync(join(tmpdir(), "vantrel-snippet-"));
  try {
    const file = join(dir, runner === "node" ? "snippet.mjs" : runner === "python3" ? "snippet.py" : "snippet.sh");
    writeFileSync(file, code);
    await new Promise<void>((resolve, reject) => {
      execFile(
        runner,
        [file],
        { cwd: dir, timeout: 20000, env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: dir } },
        (error, _out, stderr) =>
          error ? reject(new Error(`${runner} ${code}\n${stderr || error.message}`)) : resolve(),
      );
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
