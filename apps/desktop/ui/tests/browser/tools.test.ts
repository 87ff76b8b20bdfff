import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { chooseOption, codeIn, diffSide, poll, runSnippet, toast } from "./tool-helpers";
import { curlThrough, Origin, recordLoopback } from "./traffic";

// The headless program does not offer these shell plug-ins yet; the frame logs their absence.
const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];

let vantrel: Vantrel;
let origin: Origin;
let browser: Browser;
let context: BrowserContext;
const watched: PageProblems[] = [];
const popupProblems: PageProblems = { violations: [], errors: [] };

async function open(label: string, route: string): Promise<Page> {
  const { page, problems } = await openWindow(context, vantrel, label, route, SHELL_NOT_YET);
  watched.push(problems);
  return page;
}

beforeAll(async () => {
  vantrel = await Vantrel.start({ enabled: true });
  await recordLoopback(vantrel);
  origin = await Origin.start();
  origin.route("/counter", (_request, response) => {
    const count = origin.requests.filter((request) => request.url === "/counter").length;
    response.writeHead(200, { "content-type": "text/plain", "x-count": String(count) });
    response.end(`call ${count}`);
  });
  browser = await launchBrowser();
  context = await browser.newContext();
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  // Windows the page opens itself are watched from their first script on.
  await context.exposeBinding("__toolsPopupViolation", (_source, text: string) => popupProblems.violations.push(text));
  await context.addInitScript(() => {
    if (!window.opener) return;
    document.addEventListener("securitypolicyviolation", (event) => {
      const report = `${event.violatedDirective} ${event.blockedURI} ${event.sourceFile}:${event.lineNumber}`;
      (window as unknown as { __toolsPopupViolation: (text: string) => void }).__toolsPopupViolation(report);
    });
  });
  context.on("page", (page) => {
    void page.opener().then((opener) => {
      if (!opener) return;
      page.on("console", (message) => {
        if (message.type() === "error" && !SHELL_NOT_YET.some((pattern) => pattern.test(message.text())))
          popupProblems.errors.push(message.text());
      });
      page.on("pageerror", (error) => popupProblems.errors.push(`uncaught: ${error.message}`));
    });
  });
});

afterAll(async () => {
  await browser?.close();
  await vantrel?.dispose();
  await origin?.stop();
});

afterEach(() => {
  // The windows the page opened answer for the test that opened them only.
  const popups = { violations: popupProblems.violations.splice(0), errors: popupProblems.errors.splice(0) };
  for (const problems of [...watched.splice(0), popups]) {
    expect(problems.violations).toEqual([]);
    expect(problems.errors).toEqual([]);
  }
});

interface CodeEditors {
  editor: {
    getEditors(): {
      getContainerDomNode(): HTMLElement;
      setPosition(position: { lineNumber: number; column: number }): void;
      focus(): void;
    }[];
  };
}

describe("each tool in its own window", () => {
  test("QR code: an image for the URL, and clear texts for an empty or oversized one", async () => {
    const page = await open("tool-workbench-qr-code", "/tools/qr-code");
    await page.getByRole("heading", { name: "二维码工具" }).waitFor();
    await page.getByText("未找到可用的 URL").waitFor();
    const field = page.getByPlaceholder("输入或粘贴 URL");
    await field.fill(origin.url("/mobile"));
    const image = page.getByRole("img", { name: "二维码" });
    await image.waitFor();
    expect(await image.getAttribute("src")).toMatch(/^data:image\/png;base64,/);
    expect(await image.evaluate((img: HTMLImageElement) => [img.naturalWidth, img.naturalHeight])).toEqual([220, 220]);
    expect(await page.getByTestId("qr-url").textContent()).toBe(origin.url("/mobile"));

    await page.getByRole("button", { name: "复制链接" }).click();
    await toast(page, "链接已复制").waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(origin.url("/mobile"));

    await field.fill(`http://127.0.0.1/${"x".repeat(4000)}`);
    await page.getByText("生成二维码失败").waitFor();
    expect(await image.count()).toBe(0);
    await field.fill("");
    await page.getByText("未找到可用的 URL").waitFor();
  });

  test("code snippet: the converter's parser loads from the program's files; every kind of output and a bad command", async () => {
    const page = await open("tool-workbench-code-snippet", "/tools/code-snippet");
    const wasm: string[] = [];
    page.on("request", (request) => {
      if (request.url().endsWith(".wasm")) wasm.push(new URL(request.url()).pathname);
    });
    await page.getByText("输入 cURL 后生成代码片段").waitFor();
    const command = `curl -X POST '${origin.url("/items")}' -H 'X-Trace: abc' --data 'name=vantrel'`;
    await page.getByPlaceholder("粘贴 cURL 命令").fill(command);
    const output = page.getByTestId("snippet-output");
    await poll(() => codeIn(output)).toContain("X-Trace");
    expect(await output.getByTestId("code-viewer").getAttribute("data-language")).toBe("http");

    await chooseOption(page, page.getByTestId("snippet-target"), "Python (requests)");
    await poll(() => codeIn(output)).toContain("requests.post");
    expect(await output.getByTestId("code-viewer").getAttribute("data-language")).toBe("plaintext");

    await chooseOption(page, page.getByTestId("snippet-target"), "HAR");
    await poll(() => output.getByTestId("code-viewer").getAttribute("data-language")).toBe("json");
    await poll(() => codeIn(output)).toContain('"method": "POST"');

    await chooseOption(page, page.getByTestId("snippet-target"), "Node.js (Axios)");
    await poll(() => output.getByTestId("code-viewer").getAttribute("data-language")).toBe("javascript");
    await page.getByRole("button", { name: "复制代码" }).click();
    await toast(page, "代码片段已复制").waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toContain("axios");

    await page.getByPlaceholder("粘贴 cURL 命令").fill(`curl '${origin.url("/items")}`);
    await page.getByText("生成代码片段失败，请检查 cURL 是否有效。").waitFor();
    expect(await output.getByRole("alert").innerText()).toMatch(/parsing error|quote/i);
    expect(await page.getByRole("button", { name: "复制代码" }).isDisabled()).toBe(true);
    expect(wasm.sort()).toEqual(["/tree-sitter-bash.wasm", "/tree-sitter.wasm"]);
  });

  test("JSON preview: empty panes with both buttons off, the parser's message, formatting", async () => {
    const page = await open("tool-workbench-json-preview", "/tools/json-preview");
    const input = page.getByRole("textbox", { name: "JSON" });
    await input.waitFor();
    expect(await input.inputValue()).toBe("");
    expect(await page.getByTestId("json-preview-output").innerText()).toBe("");
    const format = page.getByRole("button", { name: "格式化", exact: true });
    const copy = page.getByRole("button", { name: "复制格式化 JSON" });
    expect([await format.isDisabled(), await copy.isDisabled()]).toEqual([true, true]);

    await input.fill('{"a": [1, 2');
    await page.getByText("JSON 解析失败").waitFor();
    expect([await format.isDisabled(), await copy.isDisabled()]).toEqual([true, true]);

    await input.fill('{"a":[1,2],"b":{"c":null}}');
    await poll(() => page.getByTestId("json-preview-output").innerText()).toBe(
      '{\n  "a": [\n    1,\n    2\n  ],\n  "b": {\n    "c": null\n  }\n}',
    );
    await copy.click();
    await toast(page, "格式化 JSON 已复制").waitFor();
    await format.click();
    expect(await input.inputValue()).toBe('{\n  "a": [\n    1,\n    2\n  ],\n  "b": {\n    "c": null\n  }\n}');
  });

  test("JSON preview: numbers past a double keep their digits; a 2 MB document is read off the page's thread", async () => {
    const page = await open("tool-workbench-json-preview", "/tools/json-preview");
    const input = page.getByRole("textbox", { name: "JSON" });
    const output = page.getByTestId("json-preview-output");
    await input.fill('{"id":12345678901234567890,"pi":3.14159265358979323846,"n":[1.0]}');
    await poll(() => output.innerText()).toBe(
      '{\n  "id": 12345678901234567890,\n  "pi": 3.14159265358979323846,\n  "n": [\n    1.0\n  ]\n}',
    );
    await page.getByRole("button", { name: "复制格式化 JSON" }).click();
    await toast(page, "格式化 JSON 已复制").waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toContain("12345678901234567890");

    // About 2 MB: the view draws what is in sight, and follows each keystroke.
    const items = Array.from({ length: 40000 }, (_, i) => ({
      id: `9007199254740993${i}`,
      name: `item ${i}`,
      tags: ["a"],
    }));
    const big = JSON.stringify(items).replace(/"id":"(\d+)"/g, '"id":$1');
    expect(big.length).toBeGreaterThan(1.5 * 1024 * 1024);
    await input.fill(big);
    // A text this large is edited in the code editor, which draws only the lines in sight.
    const field = page.locator('[data-testid="json-input"][data-editor="code"]');
    await poll(() => codeIn(field).then((text) => text.length)).toBe(big.length);
    await poll(() => output.getAttribute("data-state")).toBe("current");
    expect(Number(await output.locator("[data-lines]").getAttribute("data-lines"))).toBe(40000 * 7 + 2);
    expect(await output.locator(".tool-line").count()).toBeLessThan(200);
    await poll(() => output.locator(".tool-line").nth(2).innerText()).toBe('    "id": 90071992547409930,');
    expect(page.workers().some((worker) => worker.url().includes("jsonPreviewWorker"))).toBe(true);
    await field.evaluate((root) => {
      const monaco = (window as unknown as { monaco: CodeEditors }).monaco;
      const editor = monaco.editor.getEditors().find((candidate) => root.contains(candidate.getContainerDomNode()));
      editor?.setPosition({ lineNumber: 1, column: 8 });
      editor?.focus();
    });
    await page.keyboard.type("42");
    expect((await codeIn(field)).startsWith('[{"id":4290071992547409930,')).toBe(true);
    await poll(() => output.locator(".tool-line").nth(2).innerText()).toBe('    "id": 4290071992547409930,');
    expect(await output.getAttribute("data-state")).toBe("current");
    // A keystroke that breaks the document is read whole, and so is the one that mends it.
    await page.keyboard.type(",");
    await output.getByRole("alert").filter({ hasText: "JSON 解析失败" }).waitFor();
    await page.keyboard.press("Backspace");
    await poll(() => output.locator(".tool-line").nth(2).innerText()).toBe('    "id": 4290071992547409930,');
    expect(Number(await output.locator("[data-lines]").getAttribute("data-lines"))).toBe(40000 * 7 + 2);
    expect(await output.getAttribute("data-state")).toBe("current");
  });

  test("JSON to TypeScript: interfaces for the starting input, an error that keeps the last output", async () => {
    const page = await open("tool-workbench-json-to-ts", "/tools/json-to-ts");
    const output = page.getByTestId("json-ts-output");
    await poll(() => codeIn(output)).toContain("interface RootObject");
    const input = page.getByRole("textbox", { name: "JSON" });
    await input.fill('{"user":{"id":1,"name":"a"}}');
    await poll(() => codeIn(output)).toContain("interface User");

    await input.fill('{"user": ');
    await page.getByRole("alert").filter({ hasText: "JSON 解析失败" }).waitFor();
    expect(await codeIn(output)).toContain("interface User");
    await page.getByRole("button", { name: "Format JSON" }).click();
    await page.getByRole("alert").filter({ hasText: "JSON 解析失败" }).waitFor();

    await page.getByRole("radio", { name: "JSON Only" }).click();
    expect(await output.count()).toBe(0);
    await page.getByRole("radio", { name: "TS Only" }).click();
    expect(await input.count()).toBe(0);
  });

  test("text diff: both sides in the side-by-side editor, Swap twice restores them, Clear empties both", async () => {
    const page = await open("tool-workbench-diff-text", "/tools/diff-text");
    await page.getByRole("heading", { name: "Text Comparison" }).waitFor();
    await page.locator(".monaco-diff-editor .editor.modified .view-lines").waitFor();
    await page.locator(".monaco-diff-editor .editor.original .view-lines").click();
    await page.keyboard.type("left side");
    await page.locator(".monaco-diff-editor .editor.modified .view-lines").click();
    await page.keyboard.type("right side");
    await poll(() => diffSide(page, "modified")).toBe("right side");

    await page.getByRole("button", { name: "Swap" }).click();
    await poll(() => diffSide(page, "original")).toBe("right side");
    expect(await diffSide(page, "modified")).toBe("left side");
    await page.getByRole("button", { name: "Swap" }).click();
    await poll(() => diffSide(page, "original")).toBe("left side");
    expect(await diffSide(page, "modified")).toBe("right side");

    await chooseOption(page, page.getByTestId("diff-language"), "JSON");
    expect(await page.getByTestId("diff-editor").getAttribute("data-language")).toBe("json");

    await page.getByRole("button", { name: "Clear" }).click();
    await poll(() => diffSide(page, "original")).toBe("");
    expect(await diffSide(page, "modified")).toBe("");
  });
});

describe("from a session row", () => {
  let main: Page;

  beforeAll(async () => {
    await curlThrough(vantrel.proxyPort, origin.url("/counter"), ["-H", "X-Seed: it's 1"]);
    await curlThrough(vantrel.proxyPort, origin.url("/other?q=2"));
    main = await open("main", "/");
  });

  function row(path: string): Locator {
    return main.locator('[role="row"][data-session-id]').filter({ hasText: origin.url(path) });
  }

  async function choose(path: string, ...items: string[]): Promise<void> {
    await row(path).locator('[role="gridcell"]').first().click({ button: "right" });
    await main.getByTestId("session-context-menu").waitFor();
    for (const item of items) await main.getByRole("menuitem", { name: item, exact: true }).click();
  }

  test("代码片段 opens with that row's request as cURL, converts it, and remembers the target", async () => {
    await row("/counter").waitFor();
    await row("/counter").click();
    await choose("/counter", "查看", "代码片段");
    const dialog = main.getByTestId("session-snippet-dialog");
    await dialog.getByRole("heading", { name: "代码片段" }).waitFor();
    const seed = await dialog.getByPlaceholder("粘贴 cURL 命令").inputValue();
    expect(seed.startsWith(`curl '${origin.url("/counter")}'`)).toBe(true);
    expect(seed).toContain(`-H 'X-Seed: it'\\''s 1'`);
    expect(seed.toLowerCase()).not.toContain("host:");

    await chooseOption(main, dialog.getByTestId("snippet-target"), "Go");
    await poll(() => codeIn(dialog.getByTestId("snippet-output"))).toContain("http.NewRequest");
    await main.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });

    await choose("/other?q=2", "查看", "代码片段");
    await poll(() => codeIn(dialog.getByTestId("snippet-output"))).toContain(origin.url("/other?q=2"));
    expect(await dialog.getByTestId("snippet-target").innerText()).toBe("Go");
    await main.keyboard.press("Escape");
  });

  test("a POST row's snippets and cURL copy carry its stored body, and the generated code runs", async () => {
    const body = '{"name":"it\'s","n":1}';
    await curlThrough(vantrel.proxyPort, origin.url("/submit?x=1"), [
      ...["-X", "POST", "-H", "Content-Type: application/json", "-H", "X-Trace: t-9", "--data-raw", body],
    ]);
    // Off the table, which holds new rows back while it is hovered.
    await main.mouse.move(0, 0);
    await row("/submit?x=1").waitFor();
    // What reached the origin from one run of `code`.
    const arrived = async (run: () => Promise<void>) => {
      const before = origin.requests.length;
      await run();
      await poll(() => origin.requests.length).toBe(before + 1);
      const request = origin.requests[before];
      return {
        method: request.method,
        url: request.url,
        trace: request.headers["x-trace"],
        type: request.headers["content-type"],
        body: JSON.parse(request.body.toString("utf8")) as unknown,
      };
    };
    const expected = {
      method: "POST",
      url: "/submit?x=1",
      trace: "t-9",
      type: expect.stringContaining("application/json") as unknown,
      body: JSON.parse(body) as unknown,
    };

    // The row is not selected: its body is only in the backend's store.
    await choose("/submit?x=1", "查看", "代码片段");
    const dialog = main.getByTestId("session-snippet-dialog");
    await dialog.getByRole("heading", { name: "代码片段" }).waitFor();
    const seed = await dialog.getByPlaceholder("粘贴 cURL 命令").inputValue();
    expect(seed).toContain(`--data-raw '{"name":"it'\\''s","n":1}'`);
    const output = dialog.getByTestId("snippet-output");
    for (const [label, runner] of [
      ["cURL", "sh"],
      ["Wget", "sh"],
      ["Python (requests)", "python3"],
      ["Python (http.client)", "python3"],
      ["Node.js (fetch)", "node"],
      ["Node.js (http)", "node"],
    ] as const) {
      await chooseOption(main, dialog.getByTestId("snippet-target"), label);
      await poll(() => dialog.getByTestId("snippet-target").innerText()).toBe(label);
      await poll(() => codeIn(output)).toContain("/submit");
      const code = await codeIn(output);
      expect(await arrived(() => runSnippet(runner, code)), label).toEqual(expected);
    }
    await chooseOption(main, dialog.getByTestId("snippet-target"), "PowerShell (RestMethod)");
    await poll(() => codeIn(output)).toContain("Invoke-RestMethod");
    expect(await codeIn(output)).not.toContain("Invoke-WebRequest");
    // An Escape that lands while the target list is still closing is the list's.
    for (let tries = 0; tries < 5 && (await dialog.isVisible()); tries += 1) {
      await main.keyboard.press("Escape");
      await dialog.waitFor({ state: "hidden", timeout: 3000 }).catch(() => undefined);
    }
    expect(await dialog.isVisible()).toBe(false);

    await choose("/submit?x=1", "复制为 cURL");
    await toast(main, "cURL 已复制").waitFor();
    const copied = await main.evaluate(() => navigator.clipboard.readText());
    expect(copied).toContain(`--proxy 'http://127.0.0.1:${vantrel.proxyPort}'`);
    expect(await arrived(() => runSnippet("sh", copied))).toEqual(expected);
    // That one went through the proxy: its row is in before the next right click
    // (with the pointer off the table, which holds new rows back while hovered).
    await main.mouse.move(0, 0);
    await poll(() => row("/submit?x=1").count()).toBe(2);
  });

  test("二维码 opens with that row's URL", async () => {
    await choose("/other?q=2", "查看", "二维码");
    const dialog = main.getByTestId("session-qr-dialog");
    await dialog.getByRole("img", { name: "二维码" }).waitFor();
    // The dialog grows with its content: the whole image shows inside it.
    const [image, box] = [await dialog.getByRole("img", { name: "二维码" }).boundingBox(), await dialog.boundingBox()];
    expect(image && box && image.y + image.height <= box.y + box.height).toBe(true);
    expect(await dialog.getByTestId("qr-url").textContent()).toBe(origin.url("/other?q=2"));
    expect(await dialog.getByPlaceholder("输入或粘贴 URL").inputValue()).toBe(origin.url("/other?q=2"));
    await main.keyboard.press("Escape");
  });

  test("重试并对比响应(Raw) sends the request again and opens both responses in the diff window", async () => {
    const before = origin.requests.filter((request) => request.url === "/counter").length;
    const opened = context.waitForEvent("page");
    await choose("/counter", "高级重试", "重试并对比响应(Raw)");
    const diffPage = await opened;
    await toast(main, "已打开响应 Raw 对比").waitFor();
    expect(origin.requests.filter((request) => request.url === "/counter").length).toBe(before + 1);
    expect(origin.requests.at(-1)?.headers["x-seed"]).toBe("it's 1");

    await diffPage.getByRole("heading", { name: "Diff 文本工具" }).waitFor();
    await poll(() => diffSide(diffPage, "modified").catch(() => "")).toContain(`call ${before + 1}`);
    const original = await diffSide(diffPage, "original");
    expect(original).toContain("HTTP/1.1 200 OK");
    // The row's own answer was the first one (its body is held only while selected).
    expect(original).toContain("x-count: 1\r\n");
    expect(await diffSide(diffPage, "modified")).toContain(`x-count: ${before + 1}`);
    expect(decodeURIComponent(diffPage.url())).toContain("tools/diff-text");
    await eventually(async () => (await diffPage.title()) === "Tool Workbench", "the window's title");
  });
});
