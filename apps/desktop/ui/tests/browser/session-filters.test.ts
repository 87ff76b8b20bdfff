import { createHash } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import type { Server } from "node:http";
import { join } from "node:path";

import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { curlThrough, Origin, recordLoopback } from "./traffic";

// The headless program does not offer these shell plug-ins yet; the frame logs their absence.
const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];

let vantrel: Vantrel;
let origin: Origin;
// A second site, on another loopback address, so the side list has two domains.
let other: Server;
let otherUrl: string;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let problems: PageProblems;

function rows(): Locator {
  return page.locator('[role="row"][data-session-id]');
}

// The paths of the rows the table shows, in order.
async function shownPaths(): Promise<string[]> {
  const texts = await rows().allInnerTexts();
  return texts.map((text) => {
    const match = /https?:\/\/[^\s/]+(\/[^\s]*)/.exec(text);
    return match ? match[1]! : text;
  });
}

async function expectPaths(expected: string[]): Promise<void> {
  const want = [...expected].sort();
  await eventually(
    async () => JSON.stringify([...(await shownPaths())].sort()) === JSON.stringify(want),
    `the rows ${want.join(", ")}`,
  );
}

const ALL = ["/json", "/status/404", "/status/500", "/size?n=10", "/size?n=300000", "/other/page"];

const ONE_PIXEL_PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

function facetRow(section: string, value: string): Locator {
  return page.getByRole("group", { name: section }).locator(`label[data-value="${value}"]`);
}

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

  // 127.0.0.1's site icon is in the cache already (a fetch reaches only
  // public addresses), as a 1x1 PNG under the MD5 of its host.
  const favicons = join(vantrel.home, ".cache/vantrel/domain-favicons");
  mkdirSync(favicons, { recursive: true });
  writeFileSync(join(vantrel.home, "elsewhere.png"), Buffer.from(ONE_PIXEL_PNG, "base64"));
  writeFileSync(
    join(favicons, `${createHash("md5").update("127.0.0.1").digest("hex")}.png`),
    Buffer.from(ONE_PIXEL_PNG, "base64"),
  );

  await curlThrough(vantrel.proxyPort, origin.url("/json"));
  await curlThrough(vantrel.proxyPort, origin.url("/status/404"));
  await curlThrough(vantrel.proxyPort, origin.url("/status/500"), ["-X", "POST", "--data", "x=1"]);
  await curlThrough(vantrel.proxyPort, origin.url("/size?n=10"));
  await curlThrough(vantrel.proxyPort, origin.url("/size?n=300000"));
  await curlThrough(vantrel.proxyPort, `${otherUrl}/other/page`);

  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1600, height: 900 } });
  ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
  await expectPaths(ALL);
});

afterAll(async () => {
  await browser?.close();
  await vantrel?.dispose();
  await origin?.stop();
  await new Promise<void>((resolve) => (other ? other.close(() => resolve()) : resolve()));
});

afterEach(async () => {
  // The pointer leaves the table (a hovered table holds new rows back), and
  // every test leaves the list unfiltered for the next.
  await page.mouse.move(0, 0);
  const clearAll = page.getByRole("button", { name: "Clear all" });
  if (await clearAll.isEnabled()) await clearAll.click();
  await expectPaths(ALL);
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
});

describe("the session filters", () => {
  test("the side list counts the recorded domains and the 全部 tab their total", async () => {
    await eventually(
      async () => (await facetRow("Domain", "127.0.0.1").innerText()).includes("5"),
      "5 sessions of 127.0.0.1",
    );
    expect(await facetRow("Domain", "127.0.0.2").innerText()).toContain("1");
    await page.getByRole("tablist", { name: "资源类型" }).getByRole("tab", { name: "全部 (6)" }).waitFor();
    // A client IP entry for curl's address.
    await facetRow("Client IP", "127.0.0.1").waitFor();
  });

  test("a site's cached icon is shown beside its domain, and the icon route gives out nothing else", async () => {
    const icon = facetRow("Domain", "127.0.0.1").locator("img.icon-favicon");
    await icon.waitFor();
    await eventually(
      async () => (await icon.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)) === 1,
      "the icon loaded",
    );
    const src = await icon.getAttribute("src");
    expect(src).toMatch(/^\/icon-file\?key=[0-9a-f]{64}&path=/);
    // The site without a cached icon keeps its letter tile.
    await facetRow("Domain", "127.0.0.2").locator(".icon-letter-tile").waitFor();
    // The same key for an image outside the caches, reached through "..",
    // and the cached icon without the key.
    const iconUrl = new URL(src ?? "", vantrel.url);
    const favicons = join(vantrel.home, ".cache/vantrel/domain-favicons");
    const outside = new URL(iconUrl);
    outside.searchParams.set("path", `${favicons}/../../../elsewhere.png`);
    const keyless = new URL(iconUrl);
    keyless.searchParams.delete("key");
    const answers = await Promise.all([fetch(iconUrl), fetch(outside), fetch(keyless)]);
    expect(answers.map((answer) => answer.status)).toEqual([200, 404, 403]);
    expect(answers[0]!.headers.get("content-type")).toBe("image/png");
  });

  test("typing a search narrows the rows to those whose URL holds it", async () => {
    const search = page.getByPlaceholder("搜索URL或路径...");
    await search.fill("status");
    await expectPaths(["/status/404", "/status/500"]);
    await search.fill("STATUS/5");
    await expectPaths(["/status/500"]);
    await search.fill("");
    await expectPaths(ALL);
  });

  test("a status tab keeps the rows of its range", async () => {
    const tabs = page.getByRole("tablist", { name: "状态码" });
    await tabs.getByRole("tab", { name: "4xx" }).click();
    await expectPaths(["/status/404"]);
    await tabs.getByRole("tab", { name: "2xx" }).click();
    await expectPaths(["/json", "/size?n=10", "/size?n=300000", "/other/page"]);
    await tabs.getByRole("tab", { name: "全部" }).click();
    await expectPaths(ALL);
  });

  test("the method header filter lists the methods and keeps the chosen one", async () => {
    await page.getByRole("button", { name: "方法筛选" }).click();
    const list = page.getByRole("group", { name: "方法" });
    await expect
      .poll(async () => (await list.locator("label").allInnerTexts()).map((text) => text.replace(/\s+/g, " ").trim()))
      .toEqual(["GET 5", "POST 1"]);
    await list.locator('label[data-value="POST"]').click();
    await expectPaths(["/status/500"]);
    expect(await page.getByRole("button", { name: "方法筛选" }).getAttribute("data-active")).toBe("true");
    await page.getByRole("button", { name: "清除", exact: true }).click();
    await expectPaths(ALL);
    await page.keyboard.press("Escape");
  });

  test("a domain in the side list keeps its rows; a second one adds its own", async () => {
    await facetRow("Domain", "127.0.0.2").click();
    await expectPaths(["/other/page"]);
    await facetRow("Domain", "127.0.0.1").click();
    await expectPaths(ALL);
    await facetRow("Domain", "127.0.0.2").click();
    await expectPaths(["/json", "/status/404", "/status/500", "/size?n=10", "/size?n=300000"]);
  });

  test("the size comparator's preset keeps the rows above it", async () => {
    await page.getByRole("button", { name: "大小筛选" }).click();
    await page.getByRole("button", { name: "> 100KB" }).click();
    await expectPaths(["/size?n=300000"]);
    expect(await page.getByRole("button", { name: "> 100KB" }).getAttribute("aria-pressed")).toBe("true");
    await page.getByRole("button", { name: "清除", exact: true }).click();
    await expectPaths(ALL);
    await page.keyboard.press("Escape");
  });

  test("the URL filter's port list keeps the rows of that port", async () => {
    await page.getByRole("button", { name: "网址筛选" }).click();
    const ports = page.getByRole("group", { name: "端口" });
    const otherPort = new URL(otherUrl).port;
    await ports.locator(`label[data-value="${otherPort}"]`).click();
    await expectPaths(["/other/page"]);
    await page.getByRole("button", { name: "清除全部" }).click();
    await expectPaths(ALL);
    await page.keyboard.press("Escape");
  });

  test("filters combine: a search within a resource tab", async () => {
    await page.getByRole("tablist", { name: "资源类型" }).getByRole("tab", { name: "XHR" }).click();
    await expectPaths(["/json"]);
    await page.getByPlaceholder("搜索URL或路径...").fill("size");
    await expectPaths([]);
    await page.getByText("当前过滤条件下暂无请求记录").waitFor();
  });

  test("the filter bar's column button shows and hides a column", async () => {
    const header = page.getByRole("columnheader").filter({ hasText: "域名" });
    expect(await header.count()).toBe(0);
    await page.getByRole("button", { name: "显示列" }).click();
    const chooser = page.getByTestId("column-chooser");
    await chooser.getByRole("checkbox", { name: "域名" }).click();
    await header.waitFor();
    await chooser.getByRole("checkbox", { name: "域名" }).click();
    await header.waitFor({ state: "detached" });
    await page.keyboard.press("Escape");
  });

  test("new traffic lights its domain in the side list", async () => {
    const flash = facetRow("Domain", "127.0.0.2").getByTestId("facet-flash");
    const seen = flash.waitFor({ state: "attached", timeout: 5000 });
    await curlThrough(vantrel.proxyPort, `${otherUrl}/other/again`);
    await seen;
    await flash.waitFor({ state: "detached", timeout: 5000 });
    await eventually(
      async () => (await facetRow("Domain", "127.0.0.2").innerText()).includes("2"),
      "2 sessions of 127.0.0.2",
    );
    ALL.push("/other/again");
  });
});
