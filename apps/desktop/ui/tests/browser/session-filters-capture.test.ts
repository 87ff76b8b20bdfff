// The filters over a capture larger than the rows a window loads: a reloaded
// window holds the newest 200 sessions, and every filter still finds the
// older ones, through the backend's list.
import { createServer } from "node:http";
import type { Server } from "node:http";

import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Locator, Page } from "playwright-core";

import { eventually, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { burstThrough, curlThrough, Origin, recordLoopback } from "./traffic";

const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];
const FILL = 250;

let vantrel: Vantrel;
let origin: Origin;
let other: Server;
let otherUrl: string;
let browser: Browser;
let page: Page;
let problems: PageProblems;

function grid(): Locator {
  return page.getByRole("grid", { name: "请求列表" });
}

function rows(): Locator {
  return page.locator('[role="row"][data-session-id]');
}

async function shownPaths(): Promise<string[]> {
  const texts = await rows().locator('[data-col="url"]').allTextContents();
  return texts.map((text) => new URL(text).pathname);
}

async function expectPaths(expected: string[]): Promise<void> {
  const want = JSON.stringify(expected);
  let last: string[] = [];
  await eventually(async () => JSON.stringify((last = await shownPaths())) === want, `the rows ${want}`).catch(
    (error: Error) => {
      throw new Error(`${error.message}; shown: ${JSON.stringify(last)}`);
    },
  );
}

function facetRow(section: string, value: string): Locator {
  return page.getByRole("group", { name: section }).locator(`label[data-value="${value}"]`);
}

const scope = () => page.getByTestId("filter-scope");

beforeAll(async () => {
  vantrel = await Vantrel.start({ enabled: true });
  await recordLoopback(vantrel);
  origin = await Origin.start();
  other = createServer((_req, res) => {
    res.writeHead(200, { "content-type": "text/html" });
    res.end("<p>other</p>");
  });
  await new Promise<void>((resolve) => other.listen(0, "127.0.0.2", resolve));
  const address = other.address();
  otherUrl = `http://127.0.0.2:${typeof address === "object" && address ? address.port : 0}`;

  // The old sessions, then enough newer ones to push them out of a window's first page.
  await curlThrough(vantrel.proxyPort, origin.url("/status/404"));
  await curlThrough(vantrel.proxyPort, `${otherUrl}/needle/old`);
  await curlThrough(vantrel.proxyPort, origin.url("/kept"));
  await burstThrough(vantrel.proxyPort, origin, FILL, (i) => `/fill/${i}`, 8);
  // Rows are written behind their answers: the last few may still be on their way.
  const listAll = () =>
    vantrel.ok<{ sessions: { id: string; url: string }[]; total: number }>("list_sessions", {
      filter: { page: 1, page_size: 1000 },
    });
  await eventually(async () => (await listAll()).total >= FILL + 3, `${FILL + 3} stored sessions`);
  const listed = await listAll();
  expect(listed.total).toBe(FILL + 3);
  const kept = listed.sessions.find((session) => session.url.endsWith("/kept"));
  await vantrel.ok("update_session", {
    sessionId: kept?.id,
    update: { is_important: true, is_pinned: null, note: null, colors: null },
  });

  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1600, height: 900 } });
  ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
  await eventually(async () => Number(await grid().getAttribute("data-row-count")) === 200, "the first page");
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await vantrel?.dispose();
  await origin?.stop();
  await new Promise<void>((resolve) => (other ? other.close(() => resolve()) : resolve()));
});

afterEach(async () => {
  const clearAll = page.getByRole("button", { name: "Clear all" });
  if (await clearAll.isEnabled()) await clearAll.click();
  await eventually(async () => (await scope().count()) === 0, "no filter scope");
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
});

describe("filters over the whole capture", () => {
  test("a search finds an older session the window never loaded, and says it searched everything", async () => {
    await page.getByPlaceholder("搜索URL或路径...").fill("needle");
    await expectPaths(["/needle/old"]);
    await expect.poll(() => scope().textContent()).toBe("全部记录中共 1 条匹配");
    // A live session that matches arrives on top.
    await curlThrough(vantrel.proxyPort, `${otherUrl}/needle/new`);
    await expectPaths(["/needle/new", "/needle/old"]);
  });

  test("the 4xx tab shows the 404 that is older than the loaded rows", async () => {
    await page.getByRole("tablist", { name: "状态码" }).getByRole("tab", { name: "4xx" }).click();
    await expectPaths(["/status/404"]);
  });

  test("a domain of the side list shows the sessions it counts", async () => {
    await eventually(async () => (await facetRow("Domain", "127.0.0.2").innerText()).includes("2"), "2 sessions");
    await facetRow("Domain", "127.0.0.2").click();
    await expectPaths(["/needle/new", "/needle/old"]);
  });

  test("the Saved pill shows a kept session however old", async () => {
    await page.getByRole("button", { name: "Saved" }).click();
    await expectPaths(["/kept"]);
  });

  test("the answer pages in as the table scrolls", async () => {
    await page.getByPlaceholder("搜索URL或路径...").fill("/fill/");
    await expect.poll(() => scope().textContent()).toBe(`全部记录中共 ${FILL} 条匹配`);
    await eventually(async () => Number(await grid().getAttribute("data-row-count")) === 200, "the first page");
    await eventually(async () => {
      await grid().evaluate((element) => (element.scrollTop = element.scrollHeight));
      return Number(await grid().getAttribute("data-row-count")) === FILL;
    }, "every match paged in");
    await grid().evaluate((element) => (element.scrollTop = 0));
  });

  test("a filter the backend cannot answer says it looked at the loaded rows only", async () => {
    await page.getByRole("button", { name: "大小筛选" }).click();
    await page.getByRole("button", { name: "> 100KB" }).click();
    await expect.poll(() => scope().textContent()).toMatch(/^此筛选仅作用于已加载的 20\d 条记录$/);
    await page.keyboard.press("Escape");
  });
});
