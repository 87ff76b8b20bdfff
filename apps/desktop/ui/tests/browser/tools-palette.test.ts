// The tools as the command palette opens them in the main window.
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Locator, Page } from "playwright-core";

import { launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { codeIn, diffSide, poll } from "./tool-helpers";

// The headless program does not offer these shell plug-ins yet; the frame logs their absence.
const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];

let vantrel: Vantrel;
let browser: Browser;
let main: Page;
let problems: PageProblems;

beforeAll(async () => {
  vantrel = await Vantrel.start({ enabled: true });
  browser = await launchBrowser();
  const context = await browser.newContext();
  ({ page: main, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
  await main.getByTestId("command-palette-button").waitFor();
});

afterAll(async () => {
  await browser?.close();
  await vantrel?.dispose();
});

afterEach(() => {
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
});

describe("from the command palette", () => {
  // Runs the palette's entry `id` as listed for `query`; the tool's dialog.
  async function runFromPalette(query: string, id: string): Promise<Locator> {
    await main.getByTestId("command-palette-button").click();
    const palette = main.getByTestId("command-palette");
    await main.getByTestId("command-palette-input").fill(query);
    const item = palette.locator(`[data-command-id="${id}"]`);
    await item.waitFor();
    await item.click();
    await palette.waitFor({ state: "detached" });
    const dialog = main.getByTestId("tool-workbench-dialog");
    await dialog.getByTestId("tool-workbench").waitFor();
    return dialog;
  }

  async function closeTool(dialog: Locator): Promise<void> {
    await main.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  }

  test("a tool opened by its name starts with its own input, not the words that found it", async () => {
    let dialog = await runFromPalette("JSON Preview", "tool-json-preview");
    expect(await dialog.getByRole("textbox", { name: "JSON" }).inputValue()).toBe("");
    await poll(() => dialog.getByTestId("json-preview-output").getAttribute("data-state")).toBe("current");
    expect(await dialog.getByText("JSON 解析失败").count()).toBe(0);
    await closeTool(dialog);

    dialog = await runFromPalette("JSON to TypeScript", "tool-json-to-ts");
    expect(await dialog.getByRole("textbox", { name: "JSON" }).inputValue()).toBe(
      '{\n  "name": "vantrel",\n  "version": "1.0.0"\n}',
    );
    await poll(() => codeIn(dialog.getByTestId("json-ts-output"))).toContain("interface RootObject");
    await closeTool(dialog);

    dialog = await runFromPalette("Diff Text", "tool-diff-text");
    await dialog.locator(".monaco-diff-editor .editor.original .view-lines").waitFor();
    expect([await diffSide(main, "original"), await diffSide(main, "modified")]).toEqual(["", ""]);
    expect(await dialog.getByTestId("diff-editor").getAttribute("data-language")).toBe("text");
    await closeTool(dialog);
  });

  test("pasted JSON is handed over with the digits it was pasted with", async () => {
    const dialog = await runFromPalette('{"id":12345678901234567890,"ok":true}', "tool-json-preview");
    const expected = '{\n  "id": 12345678901234567890,\n  "ok": true\n}';
    expect(await dialog.getByRole("textbox", { name: "JSON" }).inputValue()).toBe(expected);
    await poll(() => dialog.getByTestId("json-preview-output").innerText()).toBe(expected);
    await closeTool(dialog);
  });
});
