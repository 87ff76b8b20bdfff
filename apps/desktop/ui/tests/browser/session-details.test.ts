// The session screen's smaller pieces, read as a user reads them: texts that
// fit their columns and badges their bars, popovers that show every list, a
// breakpoint's countdown beside what it waits on, and a request cut for size
// showing what was captured of it.
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { rowFor as rowForOn, selectRow as selectRowOn, SHELL_NOT_YET, side as sideOn } from "./sessionScreen";
import { curlThrough, Origin, recordLoopback } from "./traffic";

let vantrel: Vantrel;
let origin: Origin;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let problems: PageProblems;

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

function overlaps(a: Box, b: Box): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

beforeAll(async () => {
  vantrel = await Vantrel.start({ enabled: true });
  await recordLoopback(vantrel);
  origin = await Origin.start();
  await vantrel.ok("upsert_forward_rule_config", {
    rule: {
      id: "bp_details",
      description: "Breakpoint on /held",
      enabled: true,
      stopAfterMatched: false,
      match: { domain: { type: "exact", value: "127.0.0.1" }, path: { type: "exact", value: "/held" } },
      actions: [
        {
          type: "breakpoint",
          id: null,
          enabled: true,
          mode: "request",
          timeoutSec: 60,
          condition: null,
          priority: null,
          preset: null,
        },
      ],
    },
  });
  browser = await launchBrowser();
  // The default window of a laptop: the table's columns at their default widths.
  context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
  await page.getByTestId("request-table").waitFor();
});

afterAll(async () => {
  await browser?.close();
  await origin?.stop();
  await vantrel?.dispose();
});

afterEach(async () => {
  // The pointer leaves the table: a hovered table holds new rows back.
  await page.mouse.move(0, 0);
  // A popover a failed step left open closes.
  await page.keyboard.press("Escape");
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
});

const rowFor = (url: string) => rowForOn(page, url);
const side = (name: "Request" | "Response") => sideOn(page, name);
const selectRow = (url: string) => selectRowOn(page, url);

// Whether an element's text is cut (an ellipsis, or hidden past its edge).
function isCut(element: Locator): Promise<boolean> {
  return element.evaluate((node) => node.scrollWidth > node.clientWidth + 0.5);
}

describe("the session screen's details", () => {
  test("at the default widths the headers and long methods read whole", async () => {
    for (const method of ["DELETE", "OPTIONS", "PATCH"]) {
      expect((await curlThrough(vantrel.proxyPort, origin.url(`/m-${method}`), ["-X", method])).status).toBe(200);
    }
    for (const label of ["状态", "方法", "类型", "大小", "耗时"]) {
      const header = page.getByRole("columnheader").locator(":scope > .st-text", { hasText: label });
      expect(await isCut(header), label).toBe(false);
    }
    for (const method of ["DELETE", "OPTIONS", "PATCH"]) {
      const cell = rowFor(origin.url(`/m-${method}`)).locator('[data-col="method"] .st-text');
      await cell.waitFor();
      expect(await cell.innerText()).toBe(method);
      expect(await isCut(cell), method).toBe(false);
    }
  });

  test("the URL filter shows all four lists, each entry whole", async () => {
    expect((await curlThrough(vantrel.proxyPort, `http://localhost:${origin.port}/a/long/path/name?q=1`)).status).toBe(
      200,
    );
    await page.getByRole("button", { name: "网址筛选" }).click();
    const ports = page.getByRole("group", { name: "端口" });
    await ports.waitFor();
    const panel = page.locator(".rt-PopoverContent");
    // Measured once it has opened, both edges in one frame: the panel
    // animates in and places itself again as its lists fill.
    await panel.evaluate((node) => Promise.all(node.getAnimations({ subtree: true }).map((a) => a.finished)));
    const [panelRight, portsRight] = await page.evaluate(
      ([panelNode, portsNode]) => [panelNode?.getBoundingClientRect().right, portsNode?.getBoundingClientRect().right],
      [await panel.elementHandle(), await ports.elementHandle()],
    );
    expect(panelRight && portsRight).toBeTruthy();
    expect(portsRight ?? 0).toBeLessThanOrEqual((panelRight ?? 0) + 0.5);
    expect(await panel.evaluate((node) => node.scrollWidth <= node.clientWidth)).toBe(true);
    const domains = page.getByRole("group", { name: "域名" }).locator(".filter-option-label");
    await domains.first().waitFor();
    for (const label of await domains.all()) expect(await isCut(label), await label.innerText()).toBe(false);
    await page.keyboard.press("Escape");
  });

  test("the viewer's badges take the size of their bar", async () => {
    expect((await curlThrough(vantrel.proxyPort, origin.url("/gzip"))).status).toBe(200);
    await selectRow(origin.url("/gzip"));
    const response = side("Response");
    await response.getByRole("tab", { name: "Body", exact: true }).click();
    const original = response.getByRole("button", { name: "原始" });
    await original.waitFor();
    const size = await original.evaluate((node) => Number.parseFloat(getComputedStyle(node).fontSize));
    expect(size).toBeLessThanOrEqual(12);
  });

  test("a breakpoint's countdown sits beside the panel's message, not over it", async () => {
    const url = origin.url("/held");
    const sent = curlThrough(vantrel.proxyPort, url).catch(() => null);
    const hit = await eventually(
      async () => (await vantrel.ok<Array<{ hit_id: string }>>("get_pending_breakpoint_hits"))[0],
      "the held request",
    );
    try {
      await selectRow(url);
      const request = side("Request");
      const badge = request.getByRole("button", { name: /^等待断点决策中 · \d+s$/ });
      const message = request.getByText("无头部信息");
      await badge.waitFor();
      await message.waitFor();
      const [badgeBox, messageBox] = [await badge.boundingBox(), await message.boundingBox()];
      expect(badgeBox && messageBox).toBeTruthy();
      if (badgeBox && messageBox) expect(overlaps(badgeBox, messageBox)).toBe(false);
    } finally {
      await vantrel.ok("resolve_breakpoint", { decision: { hit_id: hit.hit_id, action: "continue" } });
      await sent;
    }
  });

  test("with the program not answering, a selected row's inspector says so instead of staying blank", async () => {
    expect((await curlThrough(vantrel.proxyPort, origin.url("/before-freeze"))).status).toBe(200);
    // A window that has not shown a session yet, with nothing of the panels cached.
    const fresh = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const opened = await openWindow(fresh, vantrel, "main", "/", SHELL_NOT_YET);
    const row = opened.page
      .locator('[role="row"][data-session-id]')
      .filter({ has: opened.page.getByText(origin.url("/before-freeze"), { exact: true }) });
    await row.waitFor();
    const pid = (vantrel as unknown as { child: { pid: number } }).child.pid;
    process.kill(pid, "SIGSTOP");
    try {
      await row.click();
      await opened.page.getByText("正在加载详情...").waitFor();
      await opened.page.getByText("后端未响应，暂时无法显示详情").waitFor({ timeout: 6000 });
    } finally {
      process.kill(pid, "SIGCONT");
    }
    // Once it answers again the panels come.
    await opened.page.getByRole("region", { name: "Request" }).waitFor();
    await fresh.close();
  });

  test("a request cut for size shows the part that was captured, under its banner", async () => {
    const config = await vantrel.ok<Record<string, unknown>>("get_config");
    await vantrel.ok("update_config", { config: { ...config, request_body_threshold_bytes: 1000 } });
    const url = origin.url("/upload");
    expect((await curlThrough(vantrel.proxyPort, url, ["--data-binary", "x".repeat(5000)])).status).toBe(200);
    await selectRow(url);
    const request = side("Request");
    await request.getByRole("tab", { name: "Body", exact: true }).click();
    await request.getByText("请求体已截断，当前未完整捕获。").waitFor();
    const lines = request.locator(".view-lines");
    await lines.waitFor();
    await expect.poll(async () => (await lines.innerText()).replace(/\s+/g, "").startsWith("xxxx")).toBe(true);
    expect(await request.getByText("无内容").count()).toBe(0);
    // What the viewer holds is the captured part: the threshold's first bytes.
    await request.getByRole("button", { name: "复制", exact: true }).click();
    await page.locator("[data-sonner-toast]", { hasText: "请求正文已复制" }).first().waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("x".repeat(1000));
  });
});
