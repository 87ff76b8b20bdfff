import { Agent, request } from "node:http";
import type { ServerResponse } from "node:http";

import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { rowFor, SHELL_NOT_YET } from "./sessionScreen";
import { burstThrough, curlThrough, Origin, recordLoopback } from "./traffic";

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

function cell(row: Locator, column: string): Locator {
  return row.locator(`[data-col="${column}"]`);
}

function grid(): Locator {
  return page.getByRole("grid", { name: "请求列表" });
}

async function rowCount(): Promise<number> {
  return Number(await grid().getAttribute("data-row-count"));
}

// The session of the row under the point, read from the page.
const rowAt = (x: number, y: number) =>
  page.evaluate(
    ([px, py]) => document.elementFromPoint(px, py)?.closest("[data-session-id]")?.getAttribute("data-session-id"),
    [x, y] as const,
  );

const firstUrl = async () =>
  (await page.locator('[role="row"][data-session-id]').first().locator('[data-col="url"]').textContent()) ?? "";

// A burst of 300 on top, then scrolled a hundred rows down with the pointer
// over a row: the point and the session under it.
async function scrolledOverRow(prefix: string) {
  await burst(300, (i) => `${prefix}${i}`);
  await eventually(async () => (await firstUrl()).includes(prefix), "the burst on top");
  const box = (await grid().boundingBox())!;
  const x = box.x + box.width / 2;
  const y = box.y + 200;
  await page.mouse.move(x, y);
  await grid().evaluate((element) => (element.scrollTop = 3200));
  await eventually(async () => !!(await rowAt(x, y)), "a row under the pointer");
  return { box, x, y, under: await rowAt(x, y) };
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
function burst(count: number, path: (i: number) => string): Promise<void> {
  return burstThrough(vantrel.proxyPort, origin, count, path);
}

// One GET every `everyMs` for `forMs`, one after the other on a kept-alive
// connection; `during` runs while they flow and its answer is returned.
async function steady<T>(everyMs: number, forMs: number, path: (i: number) => string, during: () => Promise<T>) {
  const agent = new Agent({ keepAlive: true, maxSockets: 1 });
  const end = Date.now() + forMs;
  const flow = (async () => {
    for (let i = 0; Date.now() < end; i += 1) {
      const url = origin.url(path(i));
      await new Promise<void>((resolve, reject) => {
        const req = request(
          {
            host: "127.0.0.1",
            port: vantrel.proxyPort,
            path: url,
            headers: { host: `127.0.0.1:${origin.port}` },
            agent,
          },
          (res) => {
            res.resume();
            res.on("end", resolve);
          },
        );
        req.on("error", reject);
        req.end();
      });
      await new Promise((resolve) => setTimeout(resolve, everyMs));
    }
  })();
  try {
    const seen = await during();
    expect(Date.now()).toBeLessThan(end);
    return seen;
  } finally {
    await flow;
    agent.destroy();
  }
}

describe("live rows", () => {
  test("a GET shows its method and a green 200; sizes and durations read in their formats", async () => {
    await curlThrough(vantrel.proxyPort, origin.url("/json"));
    const json = rowFor(page, origin.url("/json"));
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
    await cell(rowFor(page, origin.url("/fixed?n=1536")), "size")
      .getByText("1.50 KB", { exact: true })
      .waitFor();
    await cell(rowFor(page, origin.url("/fixed?n=2048")), "size")
      .getByText("2 KB", { exact: true })
      .waitFor();

    await curlThrough(vantrel.proxyPort, origin.url("/slow"));
    const slow = cell(rowFor(page, origin.url("/slow")), "duration");
    await eventually(
      async () => /^1\.\d\ds$/.test((await slow.textContent()) ?? ""),
      "the slow answer's duration in seconds",
    );
    expect(await cell(json, "duration").textContent()).toMatch(/^\d{1,3}ms$/);
    await expect(cell(json, "time").textContent()).resolves.toMatch(/^\d\d:\d\d:\d\d$/);

    // The texts' tooltips are the full values, on the row the pointer is over.
    const url = cell(json, "url");
    await cell(json, "time").hover();
    await expect.poll(() => url.getAttribute("title")).toBe(origin.url("/json"));
    await page.getByTestId("request-table-status-bar").hover();
    await expect.poll(() => url.getAttribute("title")).toBeNull();
  });

  test("a click selects a row, the arrow keys move the selection, the status bar shows the URL", async () => {
    const first = rowFor(page, origin.url("/fixed?n=2048"));
    await first.click();
    await expect(first.getAttribute("aria-selected")).resolves.toBe("true");
    const bar = page.getByTestId("request-table-status-bar");
    await bar.getByText(`127.0.0.1:${origin.port}`, { exact: true }).waitFor();
    await bar.getByText("/fixed", { exact: true }).waitFor();
    await bar.getByText("?n=2048", { exact: true }).waitFor();

    // Newest first: the row below is the older 1536-byte answer.
    await page.keyboard.press("ArrowDown");
    const below = rowFor(page, origin.url("/fixed?n=1536"));
    await eventually(async () => (await below.getAttribute("aria-selected")) === "true", "the row below selected");
    await expect(first.getAttribute("aria-selected")).resolves.toBe("false");
    await page.keyboard.press("ArrowUp");
    await eventually(
      async () => (await first.getAttribute("aria-selected")) === "true",
      "the row above selected again",
    );
  });
});

describe("a row waiting for its answer", () => {
  test("pulses, all but its status, until the answer comes", async () => {
    const held: ServerResponse[] = [];
    origin.route("/held", (_request, response) => void held.push(response));
    // Away from the table: a hovered table holds new rows back.
    await page.mouse.move(0, 0);
    // Caught here: a failed check below leaves the request to die with the origin.
    const answered = curlThrough(vantrel.proxyPort, origin.url("/held")).catch((error: unknown) => error);
    const row = rowFor(page, origin.url("/held"));
    await row.waitFor();
    await eventually(async () => held.length === 1, "the origin holding the request");
    expect(await row.getAttribute("class")).toContain("st-pending");
    expect(await cell(row, "status").locator('[role="status"]').count()).toBe(1);
    // The veil over its row fades in and out by itself, no render needed.
    const veils = page.getByTestId("pending-veils");
    const at = await row.evaluate((element) => [...(element.parentElement?.children ?? [])].indexOf(element));
    expect(await veils.evaluate((element, index) => element.children[index].className, at)).toBe("st-veil");
    const opacities: number[] = [];
    for (let i = 0; i < 6; i++) {
      opacities.push(await veils.evaluate((element) => Number(getComputedStyle(element).opacity)));
      await new Promise((resolve) => setTimeout(resolve, 150));
    }
    expect(new Set(opacities).size).toBeGreaterThan(1);
    expect(Math.max(...opacities)).toBeLessThanOrEqual(0.55);

    held[0].writeHead(200, { "content-type": "text/plain" });
    held[0].end("done");
    expect(await answered).not.toBeInstanceOf(Error);
    await expect.poll(() => cell(row, "status").textContent()).toBe("200");
    expect(await row.getAttribute("class")).not.toContain("st-pending");
    await expect.poll(() => veils.count()).toBe(0);
  });
});

describe("counts under traffic", () => {
  test("the 全部 total and the side list's count keep moving while sessions keep coming", async () => {
    const allTab = page.getByRole("tablist", { name: "资源类型" }).getByRole("tab").first();
    const domain = page.getByRole("group", { name: "Domain" }).locator('label[data-value="127.0.0.1"]');
    // Read at once: a reading that waited would outlast the traffic.
    const total = async () => Number(/\((\d+)\)/.exec((await allTab.textContent()) ?? "")?.[1] ?? 0);
    const domainCount = async () =>
      (await domain.count()) === 0 ? 0 : Number(/(\d+)\s*$/.exec((await domain.innerText()).trim())?.[1] ?? 0);
    // Counted once traffic pauses.
    await curlThrough(vantrel.proxyPort, origin.url("/steady/first"));
    await eventually(async () => (await total()) > 0 && (await domainCount()) > 0, "the first counts");
    // A session every 40 ms, far more often than the counts' 300 ms: each
    // reading is taken while the traffic still flows.
    const readings = await steady(
      40,
      4000,
      (i) => `/steady/${i}`,
      async () => {
        await new Promise((resolve) => setTimeout(resolve, 800));
        const first = [await total(), await domainCount()];
        // More than the second that the counts take at most.
        await new Promise((resolve) => setTimeout(resolve, 1600));
        return [first, [await total(), await domainCount()]];
      },
    );
    const [[total1, domain1], [total2, domain2]] = readings;
    expect(total1).toBeGreaterThan(0);
    expect(total2).toBeGreaterThan(total1);
    expect(domain2).toBeGreaterThan(domain1);
  }, 30_000);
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

describe("the view holds still", () => {
  const marker = () => page.getByTestId("new-rows-marker");

  test("scrolled down or hovered, new rows are counted in a marker instead of moving the rows", async () => {
    const { box, x, y, under } = await scrolledOverRow("/still/");
    const seen = await steady(
      40,
      2000,
      (i) => `/scrolled/${i}`,
      async () => {
        const ids: (string | null | undefined)[] = [];
        for (let i = 0; i < 6; i += 1) {
          await new Promise((resolve) => setTimeout(resolve, 250));
          ids.push(await rowAt(x, y));
        }
        return ids;
      },
    );
    expect(new Set(seen)).toEqual(new Set([under]));
    await eventually(async () => /^\d+ 条新请求$/.test((await marker().textContent()) ?? ""), "the marker");
    expect(Number.parseInt((await marker().textContent()) ?? "", 10)).toBeGreaterThan(10);
    // The marker brings the new rows in, at the top.
    await marker().click();
    await eventually(async () => (await firstUrl()).includes("/scrolled/"), "the new rows on top");
    expect(await grid().evaluate((element) => element.scrollTop)).toBe(0);

    // At the top, the pointer resting on a row holds it too; leaving lets the list follow.
    await page.mouse.move(x, box.y + 120);
    await eventually(async () => !(await marker().isVisible()), "no marker");
    const rested = await rowAt(x, box.y + 120);
    const still = await steady(
      40,
      1500,
      (i) => `/hovered/${i}`,
      async () => {
        await new Promise((resolve) => setTimeout(resolve, 1000));
        return rowAt(x, box.y + 120);
      },
    );
    expect(still).toBe(rested);
    expect(await firstUrl()).not.toContain("/hovered/");
    await page.mouse.move(1, 1);
    await eventually(async () => (await firstUrl()).includes("/hovered/"), "the list follows once the pointer left");
    await eventually(async () => !(await marker().isVisible()), "no marker once following");
  }, 60_000);
});

describe("the view holds still past the memory limit", () => {
  test("scrolled down, the rows stay while more sessions come than memory holds, and open in the inspector", async () => {
    await page.mouse.move(1, 1);
    await grid().evaluate((element) => (element.scrollTop = 0));
    const { x, y, under } = await scrolledOverRow("/kept/");
    const keptRow = page.locator(`[role="row"][data-session-id="${under}"]`);
    const url = (await keptRow.locator('[data-col="url"]').textContent()) ?? "";
    expect(url).toContain("/kept/");

    // Every row the store held is pushed out by newer ones.
    await burst(2100, (i) => `/over/${i}`);
    await eventually(
      async () => Number.parseInt((await page.getByTestId("new-rows-marker").textContent()) ?? "0", 10) >= 2000,
      "the marker counting the rows memory holds",
      15000,
    );
    expect(await rowAt(x, y)).toBe(under);
    expect(await keptRow.locator('[data-col="url"]').textContent()).toBe(url);

    // The kept row is a row like any other: it opens in the inspector.
    await page.mouse.click(x, y);
    const inspector = page.getByTestId("session-inspector");
    await eventually(async () => (await inspector.getAttribute("data-session-id")) === under, "the kept row inspected");
    await inspector.getByTestId("header-viewer").first().waitFor();

    // Back at the top with the pointer gone, the table follows the store again.
    await grid().evaluate((element) => (element.scrollTop = 0));
    await page.mouse.move(1, 1);
    await eventually(async () => (await firstUrl()).includes("/over/"), "the new rows on top");
    expect(await page.locator(`[role="row"][data-session-id="${under}"]`).count()).toBe(0);
    // The selected session, gone from memory, stays in the inspector.
    expect(await inspector.getAttribute("data-session-id")).toBe(under);
    await inspector.getByTestId("header-viewer").first().waitFor();
  }, 60_000);
});

describe("the memory limit", () => {
  test("2,001 requests leave 2000 rows and the limit footer", async () => {
    // The pointer away from the rows, at the top: the table follows the traffic.
    await page.mouse.move(1, 1);
    await grid().evaluate((element) => (element.scrollTop = 0));
    await burst(2001, (i) => `/burst/${i}`);
    // Scrolled down, the view holds the rows it has: first the whole burst in
    // (2000 rows, the top one the same for half a second).
    let top: string | null = null;
    await eventually(
      async () => {
        await new Promise((resolve) => setTimeout(resolve, 500));
        const was = top;
        top = await page.locator('[role="row"][data-session-id]').first().getAttribute("data-session-id");
        return top === was && (await rowCount()) === 2000;
      },
      "the whole burst in",
      15000,
    );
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
