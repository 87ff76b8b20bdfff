import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";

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

// Watches the page for the reconnection toast from now on: it is short-lived,
// so the page notes it itself.
async function noteReconnectedToast(page: Page): Promise<void> {
  await page.evaluate(() => {
    const seen = window as unknown as { reconnectedToastSeen?: boolean };
    seen.reconnectedToastSeen = false;
    new MutationObserver(() => {
      if (document.body.textContent?.includes("已重新连接到 Vantrel")) seen.reconnectedToastSeen = true;
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
}

function reconnectedToastSeen(page: Page): Promise<boolean | undefined> {
  return page.evaluate(() => (window as unknown as { reconnectedToastSeen?: boolean }).reconnectedToastSeen);
}

const DROPPED = [/WebSocket connection to .* failed/, /ERR_CONNECTION/, /The connection to Vantrel was lost/];

describe("a restart of the program", () => {
  test("a page left open reconnects by itself to the same address and keeps its rule draft", async () => {
    const own = await Vantrel.start();
    try {
      const address = { url: own.url, token: own.token };
      const context = await browser.newContext();
      const { page, problems } = await openWindow(context, own, "main", "/", DROPPED);
      await page.locator(".toolbar").waitFor();
      // A stored rule being edited, not saved: its working copy is in local storage.
      const id = "kept-draft";
      await own.ok("upsert_forward_rule_config", {
        rule: {
          id,
          description: "stored",
          enabled: false,
          match: { domains: [{ type: "exact", value: "draft.invalid" }] },
          actions: [{ type: "reject", status: 403, reason: "Forbidden" }],
        },
      });
      await page.getByRole("banner").getByRole("button", { name: "Rules", exact: true }).click();
      const dialog = page.getByTestId("rules-dialog");
      await dialog.getByRole("navigation").getByRole("button", { name: "转发规则", exact: true }).click();
      await page.getByTestId("rule-row").filter({ hasText: "stored" }).click();
      const editor = page.locator(`[data-testid="rule-editor"][data-rule-id="${id}"]`);
      await editor.waitFor();
      await editor.getByRole("button", { name: "规则描述" }).click();
      const name = editor.getByRole("textbox", { name: "规则描述" });
      await name.fill("draft kept over a restart");
      await name.press("Enter");
      const draftKey = `vantrel_draft_rule_${id}`;
      await eventually(
        async () => page.evaluate((key) => localStorage.getItem(key)?.includes("draft kept over a restart"), draftKey),
        "the working copy in local storage",
      );

      await own.stop();
      await page.getByTestId("connection-lost").waitFor();
      await noteReconnectedToast(page);
      await own.launch();
      expect({ url: own.url, token: own.token }).toEqual(address);
      expect(own.log).not.toContain("is taken");
      await page.getByTestId("connection-lost").waitFor({ state: "hidden", timeout: 15000 });
      await expect.poll(() => reconnectedToastSeen(page), { timeout: 15000 }).toBe(true);
      // The page works again without being touched: it listens to the new run.
      await own.ok("plugin:event|emit", {
        event: "preferences:updated",
        payload: { label: "other", data: { theme: "dark" } },
      });
      await eventually(
        async () => (await page.evaluate(() => document.documentElement.classList.contains("dark"))) || null,
        "the dark theme from another window of the new run",
      );

      // Reloaded after the restart, it is the same origin: the draft is there.
      await page.reload();
      await page.locator(".toolbar").waitFor();
      expect(await page.evaluate((key) => localStorage.getItem(key), draftKey)).toContain("draft kept over a restart");
      expect(problems.violations).toEqual([]);
      expect(problems.errors).toEqual([]);
      await context.close();
    } finally {
      await own.dispose();
    }
  });

  test("a page that comes back to a server that refuses its token never says it reconnected", async () => {
    const relay = new Relay(Number(new URL(vantrel.url).port));
    await relay.start();
    const other = await Vantrel.start();
    try {
      const context = await browser.newContext();
      const page = await context.newPage();
      const problems: PageProblems = { violations: [], errors: [] };
      await watchPage(page, problems, DROPPED);
      await page.goto(relayedPageUrl(vantrel, relay.port));
      await page.locator(".toolbar").waitFor();
      relay.goDown();
      await page.getByTestId("connection-lost").waitFor();
      await noteReconnectedToast(page);
      // Another server (another token) now answers at the page's address.
      relay.retarget(Number(new URL(other.url).port));
      relay.up();
      await page.getByText("Vantrel refused this page").waitFor({ timeout: 15000 });
      await page.waitForTimeout(500);
      expect(await reconnectedToastSeen(page)).toBe(false);
      expect(problems.violations).toEqual([]);
      expect(problems.errors).toEqual([]);
      await context.close();
    } finally {
      await relay.close();
      await other.dispose();
    }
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

describe("the frame's look in the built interface", () => {
  test("below 1,100 pixels the toolbar's middle leaves every button of its sides free", async () => {
    for (const width of [1099, 1000, 900]) {
      const context = await browser.newContext({ viewport: { width, height: 700 } });
      const { page, problems } = await openWindow(context, vantrel);
      await page.locator(".toolbar").waitFor();
      for (const name of ["发送请求", /命令面板/]) {
        const button = page.getByRole("banner").getByRole("button", { name }).first();
        const box = await button.boundingBox();
        expect(box).not.toBeNull();
        // What a click at the button's middle meets is the button itself.
        const met = await button.evaluate(
          (element, point) => {
            const hit = document.elementFromPoint(point.x, point.y);
            return hit !== null && (hit === element || element.contains(hit));
          },
          { x: box!.x + box!.width / 2, y: box!.y + box!.height / 2 },
        );
        expect(met, `${String(name)} at ${width} px`).toBe(true);
      }
      const pill = await page.locator(".toolbar-pill").boundingBox();
      const send = await page.getByRole("banner").getByRole("button", { name: "发送请求" }).boundingBox();
      expect(pill!.x, `the middle at ${width} px`).toBeGreaterThanOrEqual(send!.x + send!.width);
      expect(problems.violations).toEqual([]);
      await context.close();
    }
  });

  test("the setup's backdrop is blurred (the unprefixed form survives the build)", async () => {
    const fresh = await Vantrel.start({ onboarded: false });
    try {
      const context = await browser.newContext();
      const { page, problems } = await openWindow(context, fresh);
      const overlay = page.locator(".onboarding-overlay");
      await overlay.waitFor();
      expect(await overlay.evaluate((element) => getComputedStyle(element).backdropFilter)).toBe("blur(12px)");
      expect(problems.violations).toEqual([]);
      await context.close();
    } finally {
      await fresh.dispose();
    }
  });
});
