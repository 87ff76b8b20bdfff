// The request import in Chromium against the real `vantrel --headless`:
// a 5 MB OpenAPI document chosen in the import dialog, from the file handed
// to the page to the composer showing its first request, beside two
// baselines of the same run: JSON.parse of the same text in the same page,
// and the same import of a one-operation document (the dialogs' own cost).
// Then the JSON preview tool's keystrokes on a 2 MB document (bench/json_preview.mjs).
// Usage: node bench/composer.mjs [path/to/vantrel]
import { join } from "node:path";

import { benchJsonPreview, previewRows } from "./json_preview.mjs";
import { launchChromium, median, percentile, repo, startVantrel } from "./ui_common.mjs";

const binary = process.argv[2] ?? join(repo, "build/apps/desktop/vantrel");
const ROUNDS = Number(process.env.VANTREL_BENCH_ROUNDS ?? 7);
const LIMIT_MS = 1000;

// About 5 MB: operations with header parameters and request-body schemas.
function openApiDocument(targetBytes) {
  const paths = {};
  const schema = {
    type: "object",
    properties: {
      name: { type: "string" }, count: { type: "integer" }, ok: { type: "boolean" },
      tags: { type: "array", items: { type: "string" } },
      owner: { type: "object", properties: { id: { type: "integer" }, email: { type: "string", example: "a@b.test" } } },
    },
  };
  let i = 0;
  let size = 0;
  while (size < targetBytes) {
    const item = {
      get: { summary: `Read item ${i}`, parameters: [{ in: "header", name: "X-Trace", example: `t${i}` }, { in: "query", name: "q" }] },
      post: { summary: `Write item ${i}`, description: "x".repeat(200), requestBody: { content: { "application/json": { schema } } } },
    };
    paths[`/items/${i}/{id}`] = item;
    size += JSON.stringify(item).length + 20;
    i += 1;
  }
  return JSON.stringify({ openapi: "3.0.0", info: { title: "bench", version: "1" }, servers: [{ url: "http://127.0.0.1:9/api" }], paths });
}

const big = openApiDocument(5 * 1024 * 1024);
const small = JSON.stringify({ openapi: "3.0.0", servers: [{ url: "http://127.0.0.1:9/api" }], paths: { "/items/0/{id}": { get: {} } } });

const vantrel = await startVantrel(binary);
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  await page.goto(vantrel.pageUrl("main", "/"));
  await page.getByRole("button", { name: "发送请求" }).waitFor();

  // From the chosen file to the composer's URL field holding the first request.
  async function importOnce(text) {
    await page.keyboard.press("Control+O");
    const dialog = page.getByRole("dialog", { name: "Import Request" });
    await dialog.getByTestId("import-drop").waitFor();
    const input = dialog.locator('input[type="file"]');
    const payload = { name: "api.json", mimeType: "application/json", buffer: Buffer.from(text) };
    // The page clocks itself: from the input's change to the composer's URL.
    await page.evaluate(() => {
      const input = document.querySelector('[data-testid="import-drop"] input[type="file"]');
      window.__importStart = 0;
      input.addEventListener("change", () => (window.__importStart = performance.now()), { once: true, capture: true });
    });
    await input.setInputFiles(payload);
    const url = page.getByRole("dialog", { name: "Send Request" }).getByRole("textbox", { name: "URL" });
    await page.waitForFunction(() => {
      const field = document.querySelector('[data-testid="send-request-content"] input[aria-label="URL"]');
      if (field && field.value !== "" && !window.__importEnd) window.__importEnd = performance.now();
      return Boolean(window.__importEnd);
    }, null, { polling: "raf", timeout: 30000 });
    const ms = await page.evaluate(() => {
      const took = window.__importEnd - window.__importStart;
      window.__importEnd = 0;
      return took;
    });
    if (!(await url.inputValue()).startsWith("http://127.0.0.1:9/api/items/0/")) throw new Error("the first request was not opened");
    await page.getByRole("dialog", { name: "Send Request" }).getByRole("button", { name: "关闭" }).click();
    await page.getByRole("dialog", { name: "Send Request" }).waitFor({ state: "detached" });
    return ms;
  }

  const parse = await page.evaluate(({ text, rounds }) => {
    const times = [];
    for (let i = 0; i < rounds; i++) {
      const t0 = performance.now();
      JSON.parse(text);
      times.push(performance.now() - t0);
    }
    return times;
  }, { text: big, rounds: ROUNDS });

  await importOnce(big); // the import code's first load
  const bigTimes = [];
  const smallTimes = [];
  for (let i = 0; i < ROUNDS; i++) {
    bigTimes.push(await importOnce(big));
    smallTimes.push(await importOnce(small));
  }
  const row = (name, xs) => console.log(`${name.padEnd(46)} median ${median(xs).toFixed(1).padStart(7)} ms   p90 ${percentile(xs, 90).toFixed(1).padStart(7)} ms`);
  console.log(`OpenAPI document: ${(big.length / 1024 / 1024).toFixed(2)} MB, ${Object.keys(JSON.parse(big).paths).length} paths; ${ROUNDS} rounds`);
  row("import of the 5 MB document to the composer", bigTimes);
  row("baseline: JSON.parse of the same text", parse);
  row("baseline: import of a one-operation document", smallTimes);
  const verdict = median(bigTimes) <= LIMIT_MS ? "within" : "OVER";
  console.log(`import median ${median(bigTimes).toFixed(1)} ms: ${verdict} the ${LIMIT_MS} ms limit`);
  if (verdict !== "within") process.exitCode = 1;

  const preview = await benchJsonPreview(browser, vantrel, Number(process.env.VANTREL_BENCH_KEYSTROKES ?? 21));
  if (!previewRows(preview, row)) process.exitCode = 1;
} finally {
  await browser.close();
  await vantrel.stop();
}
