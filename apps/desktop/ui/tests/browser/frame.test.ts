import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser } from "playwright-core";

import { eventually, launchBrowser, openWindow, relayedPageUrl, watchPage, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { Relay } from "./relay";

let vantrel: Vantrel;
let browser: Browser;

beforeAll(async () => {
  vantrel = await Vantrel.start();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await vantrel?.dispose();
});

describe("the page and its connection", () => {
  test("a page without a token, or with a wrong one, says it is not connected and stays quiet", async () => {
    for (const url of [`${vantrel.url}index.html`, vantrel.pageUrl().replace(vantrel.token, "0".repeat(64))]) {
      const context = await browser.newContext();
      const page = await context.newPage();
      const problems: PageProblems = { violations: [], errors: [] };
      // The refused socket itself is reported by Chromium; nothing else may be.
      await watchPage(page, problems, [/WebSocket connection to .* failed/]);
      let sockets = 0;
      page.on("websocket", () => {
        sockets += 1;
      });
      await page.goto(url);
      await page.getByTestId("not-connected").waitFor();
      await page.getByText("Not connected to Vantrel").waitFor();
      await page.waitForTimeout(1500);
      expect(sockets).toBeLessThanOrEqual(1);
      expect(problems.errors).toEqual([]);
      expect(problems.violations).toEqual([]);
      await context.close();
    }
  });

  test("the token leaves the address bar and a reload keeps the page connected", async () => {
    const context = await browser.newContext();
    const { page, problems } = await openWindow(context, vantrel);
    await page.locator(".toolbar").waitFor();
    expect(page.url()).not.toContain(vantrel.token);
    expect(new URL(page.url()).hash).toBe("#/");
    await page.reload();
    await page.locator(".toolbar").waitFor();
    const running = await page.evaluate(async () => {
      const socket = new WebSocket(`ws://${location.host}/ipc`);
      return new Promise<string>((resolve) => {
        socket.onclose = (event) => resolve(`closed ${event.code}`);
        socket.onopen = () => socket.send(JSON.stringify({ token: "wrong" }));
      });
    });
    expect(running).toBe("closed 1008");
    expect(problems.violations).toEqual([]);
    await context.close();
  });

  test("the connection going away is shown, and the page recovers when it comes back", async () => {
    const relay = new Relay(Number(new URL(vantrel.url).port));
    await relay.start();
    const context = await browser.newContext();
    const page = await context.newPage();
    const problems: PageProblems = { violations: [], errors: [] };
    // A call cut off by the drop says so in the console; nothing else may.
    await watchPage(page, problems, [
      /WebSocket connection to .* failed/,
      /ERR_CONNECTION/,
      /The connection to Vantrel was lost/,
    ]);
    await page.goto(relayedPageUrl(vantrel, relay.port));
    await page.locator(".toolbar").waitFor();
    relay.goDown();
    await page.getByTestId("connection-lost").waitFor();
    await page.waitForTimeout(800);
    // The toast is short-lived: the page itself notes it from before the
    // connection comes back, so a loaded machine cannot look too late.
    await page.evaluate(() => {
      const seen = window as unknown as { reconnectedToastSeen?: boolean };
      seen.reconnectedToastSeen = false;
      new MutationObserver(() => {
        if (document.body.textContent?.includes("已重新连接到 Vantrel")) seen.reconnectedToastSeen = true;
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    relay.up();
    await page.getByTestId("connection-lost").waitFor({ state: "hidden", timeout: 10000 });
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { reconnectedToastSeen?: boolean }).reconnectedToastSeen), {
        timeout: 15000,
      })
      .toBe(true);
    // Named events work again after the reconnection: they were listened to again.
    await vantrel.ok("plugin:event|emit", {
      event: "preferences:updated",
      payload: { label: "other", data: { theme: "dark" } },
    });
    await eventually(
      async () => (await page.evaluate(() => document.documentElement.classList.contains("dark"))) || null,
      "the dark theme from another window",
    );
    expect(problems.violations).toEqual([]);
    expect(problems.errors).toEqual([]);
    await context.close();
    await relay.close();
  });
  test("a dialog whose code cannot load while the connection is down says so in place, and loads on 重试", async () => {
    const relay = new Relay(Number(new URL(vantrel.url).port));
    await relay.start();
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    const problems: PageProblems = { violations: [], errors: [] };
    await watchPage(page, problems, [
      /WebSocket connection to .* failed/,
      /ERR_CONNECTION/,
      /The connection to Vantrel was lost/,
      /Failed to fetch dynamically imported module/,
      /Unable to preload CSS/,
      /Failed to load resource/,
    ]);
    await page.goto(relayedPageUrl(vantrel, relay.port));
    await page.locator(".toolbar").waitFor();
    relay.goDown();
    await page.getByTestId("connection-lost").waitFor();

    await page.locator(".toolbar").getByText("Rules", { exact: true }).click();
    const dialog = page.getByTestId("rules-dialog");
    const failed = dialog.getByTestId("part-failed");
    await failed.waitFor();
    expect(await failed.innerText()).toContain("这部分界面加载失败");
    // The rest of the page stays: the toolbar, the table and the red strip.
    expect(await page.locator(".toolbar").count()).toBe(1);
    expect(await page.getByTestId("connection-lost").isVisible()).toBe(true);
    expect(await page.getByTestId("session-table-panel").count()).toBe(1);

    relay.up();
    await page.getByTestId("connection-lost").waitFor({ state: "hidden", timeout: 10000 });
    await failed.getByRole("button", { name: "重试" }).click();
    await dialog.getByTestId("rules-content").waitFor();
    expect(await failed.count()).toBe(0);
    expect(problems.violations).toEqual([]);
    expect(problems.errors).toEqual([]);
    await context.close();
    await relay.close();
  });
});

describe("the frame", () => {
  test("a route that names no screen shows an empty frame; the main route shows the panels in their places", async () => {
    const context = await browser.newContext();
    const { page, problems } = await openWindow(context, vantrel, "main", "/no-such-screen");
    await page.locator("#root .radix-themes").waitFor();
    expect(await page.locator(".toolbar").count()).toBe(0);
    await page.goto(vantrel.pageUrl("main", "/"));
    await page.getByTestId("main-bottom").waitFor();
    const table = await page.getByTestId("session-table-panel").boundingBox();
    const detail = await page.getByTestId("detail-panel").boundingBox();
    expect(table && detail && detail.y > table.y).toBe(true);
    expect(problems.violations).toEqual([]);
    expect(problems.errors).toEqual([]);
    await context.close();
  });

  test("an exit request is answered by the main window alone, at once when nothing unsaved is loaded", async () => {
    const own = await Vantrel.start();
    try {
      const context = await browser.newContext();
      const settings = await openWindow(context, own, "settings", "settings");
      await settings.page.locator("#root .radix-themes").waitFor();
      await new Promise((r) => setTimeout(r, 500));
      await own.ok("plugin:event|emit", { event: "app-exit-requested" });
      // Only the main window confirms: the program is still there.
      await new Promise((r) => setTimeout(r, 1000));
      expect((await own.call("get_proxy_running")).status).toBe(200);
      const main = await openWindow(context, own, "main", "/");
      await main.page.locator(".toolbar").waitFor();
      // Asked again until the page's listener is there and the program ends.
      const ended = () =>
        own.call("get_proxy_running").then(
          () => false,
          () => true,
        );
      await eventually(async () => {
        await own.call("plugin:event|emit", { event: "app-exit-requested" }).catch(() => {});
        await new Promise((r) => setTimeout(r, 200));
        return (await ended()) || null;
      }, "the program to end");
      expect(main.problems.violations).toEqual([]);
      await context.close();
    } finally {
      await own.dispose();
    }
  });

  test("one language on a screen: the language chosen in settings reaches the main screen's sidebar", async () => {
    const own = await Vantrel.start();
    try {
      const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
      const settings = await openWindow(context, own, "settings", "/settings");
      await settings.page.getByRole("tab", { name: "Appearance" }).click();
      await settings.page.getByRole("combobox", { name: "Language" }).click();
      await settings.page.getByRole("option", { name: "中文" }).click();
      await settings.page.getByRole("tab", { name: "常规" }).waitFor();

      const main = await openWindow(context, own, "main", "/");
      const sidebar = main.page.getByTestId("facet-sidebar");
      await sidebar.getByText("筛选", { exact: true }).waitFor();
      const text = await sidebar.innerText();
      for (const chinese of ["全部清除", "已保存", "域名", "来源应用", "客户端 IP", "规则"])
        expect(text).toContain(chinese);
      for (const english of ["FILTERS", "Clear all", "Saved", "Domain", "Source App", "Client IP"])
        expect(text).not.toContain(english);
      expect(await sidebar.getByRole("textbox").getAttribute("placeholder")).toBe("搜索域名...");
      expect(main.problems.errors).toEqual([]);
      expect(settings.problems.errors).toEqual([]);
      expect(settings.problems.violations).toEqual([]);
      await context.close();
    } finally {
      await own.dispose();
    }
  });
});
