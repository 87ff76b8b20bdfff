import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { editorText } from "./sessionScreen";
import { curlThrough, Origin, recordLoopback } from "./traffic";

// The headless program does not offer these shell plug-ins yet; the frame logs their absence.
const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];

let vantrel: Vantrel;
let origin: Origin;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let problems: PageProblems;

beforeAll(async () => {
  vantrel = await Vantrel.start({ enabled: true });
  await recordLoopback(vantrel);
  origin = await Origin.start();
  origin.route("/cookies", (_request, response) => {
    response.writeHead(200, {
      "content-type": "text/plain",
      "set-cookie": ["a=b=c; Max-Age=60; HttpOnly", "second=2; Path=/; Secure"],
    });
    response.end("cookies");
  });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
  ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
  await page.getByText("选择一个请求以查看详情").waitFor();
});

afterAll(async () => {
  await browser?.close();
  await origin?.stop();
  await vantrel?.dispose();
});

afterEach(() => {
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
});

function rowFor(url: string): Locator {
  return page.locator('[role="row"][data-session-id]').filter({ has: page.getByText(url, { exact: true }) });
}

function side(name: "Request" | "Response"): Locator {
  return page.getByRole("region", { name });
}

async function select(url: string, args: string[] = []): Promise<void> {
  const result = await curlThrough(vantrel.proxyPort, url, args);
  expect(result.status).toBe(200);
  const row = rowFor(url);
  await row.waitFor();
  await row.click();
  await page.locator(`[data-testid="session-inspector"][data-session-id]`).waitFor();
  // Off the table again: a hovered table holds the next new rows back.
  await page.mouse.move(0, 0);
}

async function openTab(panel: Locator, name: string): Promise<void> {
  await panel.getByRole("tab", { name, exact: true }).click();
}

describe("the inspector of a selected session", () => {
  test("headers in order, the query, and the raw request beginning with its request line", async () => {
    const url = origin.url("/json?x=1&y=%E4%BD%A0");
    await select(url, ["-H", "X-Inspect: yes", "-H", "User-Agent: inspector-test"]);
    const request = side("Request");
    const names = await request.getByTestId("header-viewer").locator("th").allTextContents();
    expect(names.indexOf("Host")).toBe(0);
    expect(names).toContain("X-Inspect");
    expect(names.indexOf("User-Agent")).toBeLessThan(names.indexOf("X-Inspect"));

    await openTab(request, "Query");
    await expect.poll(() => request.locator("td").allTextContents()).toEqual(["1", "你"]);

    await openTab(request, "Raw");
    const raw = await editorText(request);
    expect(raw.split("\n")[0]).toBe("GET /json?x=1&y=%E4%BD%A0 HTTP/1.1");
    expect(raw).toContain("X-Inspect: yes");
  });

  test("the Query tab shows the query as sent: every pair, in order, names unchanged", async () => {
    await select(origin.url("/json?tag=a&tag=b&Mixed-Case=1&x_y=%20z"));
    const request = side("Request");
    await openTab(request, "Query");
    const viewer = request.getByTestId("header-viewer");
    await expect.poll(() => viewer.locator("th").allTextContents()).toEqual(["tag", "tag", "Mixed-Case", "x_y"]);
    expect(await viewer.locator("td").allTextContents()).toEqual(["a", "b", "1", " z"]);
  });

  test("a JSON body formatted, filtered with jq and JSONPath; the timing waterfall", async () => {
    await select(origin.url("/json?filter=1"));
    const response = side("Response");
    await openTab(response, "Body");
    const body = await editorText(response);
    expect(body.split("\n").slice(0, 2)).toEqual(["{", '  "name": "vantrel",']);
    expect(await response.getByTestId("http-body-viewer").getAttribute("data-view-type")).toBe("json");

    // jq, with jq's own syntax in its hint.
    await response.getByRole("button", { name: "工具" }).click();
    await page.getByRole("menuitem", { name: "jq过滤器" }).click();
    const jq = response.getByPlaceholder("输入 jq 语法，例如 .[].id");
    await jq.fill(".items[]");
    await expect.poll(async () => (await editorText(response)).replace(/\s+/g, "")).toBe("[1,2,3]");
    await jq.fill(".items |||");
    await response.getByTestId("body-error").waitFor();
    expect(await response.getByTestId("body-error").innerText()).toMatch(/syntax error/);

    await response.getByRole("button", { name: "jq过滤器" }).click();
    await page.getByRole("menuitem", { name: "JSONPath" }).click();
    await response.getByPlaceholder("输入 JSONPath 语法，例如 $..id").fill("$.nested.ok");
    await expect.poll(async () => (await editorText(response)).replace(/\s+/g, "")).toBe("[true]");

    await openTab(response, "Timing");
    await response.getByText("Response Timing").waitFor();
    expect(await response.locator("[data-stage]").count()).toBe(5);
  });

  test("a binary body shows in hex", async () => {
    const url = origin.url("/bytes?n=300");
    await select(url);
    const response = side("Response");
    await openTab(response, "Body");
    const hex = response.getByTestId("hex-viewer");
    await hex.waitFor();
    expect(await response.getByTestId("hex-byte-count").innerText()).toBe("300 bytes");
    const canvas = hex.locator("canvas");
    const first = await eventually(
      async () => (await canvas.getAttribute("data-first-row")) || null,
      "the first hex row",
    );
    expect(first.startsWith("0000: 00 01 02 03")).toBe(true);
    // 300 bytes at the row width: every byte has its row.
    const perRow = Number(await canvas.getAttribute("data-bytes-per-row"));
    expect(Number(await canvas.getAttribute("data-rows"))).toBe(Math.ceil(300 / perRow));
  });

  test("a binary body past 64 KiB uses 8 address digits and scrolls by the wheel", async () => {
    await select(origin.url("/bytes?n=70000"));
    const response = side("Response");
    await openTab(response, "Body");
    const canvas = response.getByTestId("hex-viewer").locator("canvas");
    const first = await eventually(
      async () => (await canvas.getAttribute("data-first-row")) || null,
      "the first hex row",
    );
    expect(first.startsWith("00000000: 00 01")).toBe(true);
    await canvas.hover();
    await page.mouse.wheel(0, 400);
    const scrolled = await eventually(async () => {
      const row = await canvas.getAttribute("data-first-row");
      return row && !row.startsWith("00000000:") ? row : null;
    }, "a scrolled hex row");
    // The first row drawn starts at a multiple of the row width.
    const perRow = Number(await canvas.getAttribute("data-bytes-per-row"));
    expect(Number.parseInt(scrolled.slice(0, 8), 16) % perRow).toBe(0);
  });

  test("a gzip body shows decoded, and the original on request", async () => {
    const url = origin.url("/gzip");
    await select(url);
    const response = side("Response");
    await openTab(response, "Body");
    await response.getByTestId("decode-strip").waitFor();
    await response.getByText("Content-Encoding: gzip").waitFor();
    expect((await editorText(response)).replace(/\s+/g, "")).toBe('{"compressed":true}');
    await response.getByRole("button", { name: "原始" }).click();
    await expect.poll(async () => (await editorText(response)).includes("compressed")).toBe(false);
  });

  test("Set-Cookie values parsed into their table, and listed after the headers", async () => {
    const url = origin.url("/cookies");
    await select(url);
    const response = side("Response");
    await openTab(response, "Headers");
    const names = await response.getByTestId("header-viewer").locator("th").allTextContents();
    expect(names.filter((name) => name === "Set-Cookie")).toHaveLength(2);
    await openTab(response, "Set-Cookies");
    const table = response.getByTestId("set-cookie-viewer");
    const first = table.locator("tbody tr").first();
    expect(await first.locator("td").allTextContents()).toEqual(["a", "b=c", "-", "-", "60s", "HttpOnly"]);
    await openTab(response, "Raw");
    const raw = await eventually(async () => {
      const text = await editorText(response);
      return text.includes("Set-Cookie:") ? text : null;
    }, "the raw response with its cookies");
    expect(raw.split("\n")[0]).toBe("HTTP/1.1 200 OK");
    expect(raw).toContain("Set-Cookie: a=b=c; Max-Age=60; HttpOnly");
  });
});
