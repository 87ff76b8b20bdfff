// The JSON preview tool on a 2 MB document: from a keystroke in its input to
// the indented view showing that text, beside the same keystroke in a bare
// <textarea> holding the same text in the same page (what typing costs at all).
// With VANTREL_BENCH_TRACE=<dir>, a performance trace of the tool's
// keystrokes is written there (json-preview.json; see trace_summary.mjs); the
// figures of a traced run are not comparable.
// Used by bench/composer.mjs.
import { mkdirSync } from "node:fs";
import { join } from "node:path";

import { TRACE_CATEGORIES } from "./cdp_pipe.mjs";
import { median, percentile } from "./ui_common.mjs";

const TRACE_DIR = process.env.VANTREL_BENCH_TRACE ?? "";

export const PREVIEW_LIMIT_MS = 50;

// About 2 MB of records with numbers (some past 2^53), strings and lists.
export function previewDocument(targetBytes) {
  const items = [];
  let size = 2;
  for (let i = 0; size < targetBytes; i += 1) {
    const item = `{"id":${9007199254740993n + BigInt(i)},"name":"item ${i}","price":${(i * 1.25).toFixed(2)},"tags":["a","b\\u00e9"],"owner":{"email":"u${i}@b.test","active":${i % 2 === 0}}}`;
    items.push(item);
    size += item.length + 1;
  }
  return `[${items.join(",")}]`;
}

// The page clocks itself: keydown to the first frame after the view says it
// shows the input (data-state "current" after having trailed it).
async function clockKeystrokes(page, selector, rounds, { tool }) {
  await page.evaluate(
    ({ selector, tool }) => {
      const field = document.querySelector(selector);
      const clock = (window.__clock = { start: 0, end: 0, behind: false });
      field.addEventListener("keydown", () => Object.assign(clock, { start: performance.now(), end: 0, behind: false }), true);
      // A traced run shows each keystroke as a measure of its own.
      const done = () =>
        requestAnimationFrame(() => {
          clock.end = performance.now();
          performance.measure("keystroke", { start: clock.start, end: clock.end });
        });
      if (!tool) {
        field.addEventListener("input", () => clock.start > 0 && done());
        return;
      }
      const output = document.querySelector('[data-testid="json-preview-output"]');
      new MutationObserver(() => {
        if (clock.start === 0 || clock.end !== 0) return;
        const state = output.getAttribute("data-state");
        if (state === "behind") clock.behind = true;
        else if (state === "current" && clock.behind) done();
      }).observe(output, { attributes: true, attributeFilter: ["data-state"] });
    },
    { selector, tool },
  );
  const times = [];
  for (let i = 0; i < rounds; i += 1) {
    await page.evaluate(
      ({ selector, tool }) => {
        window.__clock.start = 0;
        if (tool) {
          // The tool edits a document this large in the code editor.
          const root = document.querySelector('[data-testid="json-input"]');
          const editor = window.monaco.editor.getEditors().find((e) => root.contains(e.getContainerDomNode()));
          editor.setPosition({ lineNumber: 1, column: 8 });
          editor.focus();
          return;
        }
        const field = document.querySelector(selector);
        field.focus();
        field.setSelectionRange(7, 7);
      },
      { selector, tool },
    );
    await page.keyboard.press(String(1 + (i % 9)));
    await page.waitForFunction(() => window.__clock.end > 0, null, { polling: "raf", timeout: 30000 });
    times.push(await page.evaluate(() => window.__clock.end - window.__clock.start));
  }
  return times;
}

export async function benchJsonPreview(browser, vantrel, rounds) {
  const text = previewDocument(2 * 1024 * 1024);
  const page = await browser.newPage();
  try {
    await page.goto(vantrel.pageUrl("tool-workbench-json-preview", "/tools/json-preview"));
    const input = page.getByRole("textbox", { name: "JSON" });
    await input.waitFor();
    await input.fill(text);
    await page.locator('[data-testid="json-input"][data-editor="code"] .monaco-editor').waitFor();
    await page.waitForFunction(
      () => document.querySelector('[data-testid="json-preview-output"]')?.getAttribute("data-state") === "current",
      null,
      { timeout: 60000 },
    );
    const warm = 3;
    if (TRACE_DIR) {
      mkdirSync(TRACE_DIR, { recursive: true });
      await browser.startTracing(page, { path: join(TRACE_DIR, "json-preview.json"), categories: TRACE_CATEGORIES });
    }
    const tool = (await clockKeystrokes(page, '[data-testid="json-input"]', rounds + warm, { tool: true })).slice(warm);
    if (TRACE_DIR) await browser.stopTracing();
    // Each digit went in before the ones typed earlier.
    const typed = Array.from({ length: rounds + warm }, (_, i) => String(1 + (i % 9))).reverse().join("");
    const shown = await page.locator('[data-testid="json-preview-output"] .tool-line').nth(2).innerText();
    if (shown !== `    "id": ${typed}9007199254740993,`) throw new Error(`the view does not show the typed id: ${shown}`);

    await page.evaluate((value) => {
      const bare = document.createElement("textarea");
      bare.id = "bare";
      bare.value = value;
      bare.style.cssText = "position:fixed;left:0;top:0;width:400px;height:300px;z-index:99999";
      document.body.append(bare);
    }, text);
    const bare = (await clockKeystrokes(page, "#bare", rounds + warm, { tool: false })).slice(warm);
    return { bytes: text.length, tool, bare };
  } finally {
    await page.close();
  }
}

export function previewRows(result, row) {
  console.log(`JSON preview: ${(result.bytes / 1024 / 1024).toFixed(2)} MB document; ${result.tool.length} keystrokes`);
  row("preview: keystroke to the updated view", result.tool);
  row("baseline: keystroke in a bare <textarea>", result.bare);
  const verdict = median(result.tool) <= PREVIEW_LIMIT_MS ? "within" : "OVER";
  console.log(
    `preview median ${median(result.tool).toFixed(1)} ms (p90 ${percentile(result.tool, 90).toFixed(1)}): ${verdict} the ${PREVIEW_LIMIT_MS} ms limit`,
  );
  return verdict === "within";
}
