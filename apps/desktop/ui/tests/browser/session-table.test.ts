import { Agent, request } from "node:http";

import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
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
  // An answer that takes a little over a second, for the seconds format.
  origin.route("/slow", (_request, response) => {
    setTimeout(() => {
      response.writeHead(200, { "content-type": "text/plain" });
      response.end("slow");
    }, 1100);
  });
  // A body of n bytes sent with its length (not chunked).
  origin.route("/fixed", (request, response) => {
    const n = Number(new URL(request.url, "http://origin").searchParams.get("n") ?? "0");
    response.writeHead(200, { "content-type": "text/plain", "content-length": String(n) });
    response.end("a".repeat(n));
  });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1600, height: 900 } });
  ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
  await page.getByTestId("request-table").waitFor();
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

function cell(row: Locator, column: string): Locator {
  return row.locator(`[data-col="${column}"]`);
}

function grid(): Locator {
  return page.getByRole("grid", { name: "请求列表" });
}

async function rowCount(): Promise<number> {
  return Number(await grid().getAttribute("data-row-count"));
}

// A right click on the header row (on a label: the funnels keep their own clicks).
async function openChooser(): Promise<Locator> {
  await page.getByRole("columnheader").getByText("方法", { exact: true }).click({ button: "right" });
  const chooser = page.getByRole("dialog", { name: "显示列" });
  await chooser.waitFor();
  return chooser;
}

function headerTexts(): Promise<string[]> {
  return page.getByRole("columnheader").locator(":scope > .st-text").allTextContents();
}

// `count` GET requests through the proxy, many at a time, on kept-alive connections.
async function burst(count: number, path: (i: number) => string): Promise<void> {
  const agent = new Agent({ keepAlive: true, maxSockets: 48 });
  const one = (i: number) =>
    new Promise<void>((resolve, reject) => {
      const url = origin.url(path(i));
      const req = request(
        {
          host: "127.0.0.1",
          port: vantrel.proxyPort,
          method: "GET",
          path: url,
          headers: { host: `127.0.0.1:${origin.port}` },
          agent,
        },
        (res) => {
          res.resume();
          res.on("end", () => (res.statusCode === 200 ? resolve() : reject(new Error(`${url}: ${res.statusCode}`))));
        },
      );
      req.on("error", reject);
      req.end();
    });
  let next = 0;
  const worker = async () => {
    while (next < count) await one(next++);
  };
  try {
    await Promise.all(Array.from({ length: 48 }, worker));
  } finally {
    agent.destroy();
  }
}

describe("live rows", () => {
  test("a GET shows its method and a green 200; sizes and durations read in their formats", async () => {
    await curlThrough(vantrel.proxyPort, origin.url("/json"));
    const json = rowFor(origin.url("/json"));
    await json.waitFor();
    await expect(cell(json, "method").textContent()).resolves.toBe("GET");
    await cell(json, "status").getByText("200").waitFor();
    // The badge is painted from the theme's green scale.
    const badge = cell(json, "status").locator("[data-status-color]");
    expect(await badge.getAttribute("data-status-color")).toBe("green");
    const [painted, green] = await badge.evaluate((element) => {
      const probe = document.createElement("span");
      probe.style.color = "var(--green-a11)";
      element.parentElement?.appendChild(probe);
      const colors = [getComputedStyle(element).color, getComputedStyle(probe).color];
      probe.remove();
      return colors;
    });
    expect(painted).toBe(green);

    await curlThrough(vantrel.proxyPort, origin.url("/fixed?n=1536"));
    await curlThrough(vantrel.proxyPort, origin.url("/fixed?n=2048"));
    await cell(rowFor(origin.url("/fixed?n=1536")), "size")
      .getByText("1.50 KB", { exact: true })
      .waitFor();
    await cell(rowFor(origin.url("/fixed?n=2048")), "size")
      .getByText("2 KB", { exact: true })
      .waitFor();

    await curlThrough(vantrel.proxyPort, origin.url("/slow"));
    const slow = cell(rowFor(origin.url("/slow")), "duration");
    await eventually(
      async () => /^1\.\d\ds$/.test((await slow.textContent()) ?? ""),
      "the slow answer's duration in seconds",
    );
    expect(await cell(json, "duration").textContent()).toMatch(/^\d{1,3}ms$/);
    await expect(cell(json, "time").textContent()).resolves.toMatch(/^\d\d:\d\d:\d\d$/);
  });

  test("a click selects a row, the arrow keys move the selection, the status bar shows the URL", async () => {
    const first = rowFor(origin.url("/fixed?n=2048"));
    await first.click();
    await expect(first.getAttribute("aria-selected")).resolves.toBe("true");
    const bar = page.getByTestId("request-table-status-bar");
    await bar.getByText(`127.0.0.1:${origin.port}`, { exact: true }).waitFor();
    await bar.getByText("/fixed", { exact: true }).waitFor();
    await bar.getByText("?n=2048", { exact: true }).waitFor();

    // Newest first: the row below is the older 1536-byte answer.
    await page.keyboard.press("ArrowDown");
    const below = rowFor(origin.url("/fixed?n=1536"));
    await eventually(async () => (await below.getAttribute("aria-selected")) === "true", "the row below selected");
    await expect(first.getAttribute("aria-selected")).resolves.toBe("false");
    await page.keyboard.press("ArrowUp");
    await eventually(
      async () => (await first.getAttribute("aria-selected")) === "true",
      "the row above selected again",
    );
  });
});

describe("columns", () => {
  test("the header's chooser hides a column, and the choice survives a reload", async () => {
    expect(await headerTexts()).toContain("网址");
    const chooser = await openChooser();
    await chooser.getByRole("checkbox", { name: "网址" }).click();
    await eventually(async () => !(await headerTexts()).includes("网址"), "the url column hidden");
    await chooser.getByRole("checkbox", { name: "协议" }).click();
    await eventually(async () => (await headerTexts()).includes("协议"), "the protocol column shown");
    await page.keyboard.press("Escape");
    await chooser.waitFor({ state: "detached" });

    await page.reload();
    await page.getByTestId("request-table").waitFor();
    const headers = await headerTexts();
    expect(headers).not.toContain("网址");
    expect(headers).toContain("协议");
    // The rows come back from the backend after the reload.
    const json = page
      .locator('[role="row"][data-session-id]')
      .filter({ has: page.locator('[data-col="protocol"]', { hasText: "HTTP" }) });
    await json.first().waitFor();

    await (await openChooser()).getByRole("button", { name: "重置默认" }).click();
    await eventually(
      async () => (await headerTexts()).includes("网址") && !(await headerTexts()).includes("协议"),
      "the default columns back",
    );
    await page.keyboard.press("Escape");
  });
});

describe("the memory limit", () => {
  test("2,001 requests leave 2000 rows and the limit footer", async () => {
    await burst(2001, (i) => `/burst/${i}`);
    await eventually(async () => (await rowCount()) === 2000, "2000 rows", 15000);
    // Everything older than the burst fell off the end: the last row is one of it.
    await grid().evaluate((element) => {
      element.scrollTop = element.scrollHeight;
    });
    const last = page.locator('[role="row"][data-session-id]').last();
    await eventually(
      async () => ((await cell(last, "url").textContent()) ?? "").includes("/burst/"),
      "a burst row at the end",
    );
    // The live rows count in the total: the footer already says the limit was reached.
    // Read at once: there is no footer while more rows can be paged in, and a
    // read that waited for one would stop the scrolling below meanwhile.
    const footer = async () => (await page.getByTestId("request-table-footer").allTextContents()).join("");
    await eventually(
      async () => (await footer()) === "已达到内存上限（2000），请筛选或清空以查看更多",
      "the memory-limit footer after live traffic",
    );

    // A fresh window pages through the backend's list up to the limit.
    await page.reload();
    await page.getByTestId("request-table").waitFor();
    await eventually(async () => (await rowCount()) >= 200, "the first page");
    await eventually(
      async () => {
        await grid().evaluate((element) => {
          element.scrollTop = element.scrollHeight;
        });
        return (await footer()) === "已达到内存上限（2000），请筛选或清空以查看更多";
      },
      "the memory-limit footer",
      // Ten pages of 200 rows, one after the other; slow on a loaded machine.
      60000,
    );
    expect(await rowCount()).toBe(2000);
  }, 120_000);
});
