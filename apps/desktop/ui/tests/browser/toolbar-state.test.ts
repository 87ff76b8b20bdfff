// The toolbar tells the proxy as it is: the port it really got, a start or a
// stop made elsewhere, and whether the system proxy points at this proxy or at
// another one on the same port.
import { readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import type { Server } from "node:http";
import { createServer as createNetServer } from "node:net";
import { join } from "node:path";

import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, freePort, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { curlExitThrough } from "./traffic";

const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];

let vantrel: Vantrel;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let problems: PageProblems;
let origin: Server;
let originPort: number;

beforeAll(async () => {
  // No GNOME proxy schema: the program keeps the system proxy setting in a file
  // of the scratch home.
  vantrel = await Vantrel.start({ enabled: true, env: { XDG_DATA_DIRS: "$HOME/no-schemas" } });
  browser = await launchBrowser();
  origin = createServer((_req, res) => res.end("origin ok"));
  originPort = await new Promise<number>((resolve) => {
    origin.listen(0, "127.0.0.1", () => {
      const address = origin.address();
      resolve(typeof address === "object" && address ? address.port : 0);
    });
  });
  context = await browser.newContext();
  ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
  await page.locator(".toolbar").waitFor();
});

afterAll(async () => {
  await browser?.close();
  await vantrel?.dispose();
  await new Promise<void>((resolve) => (origin ? origin.close(() => resolve()) : resolve()));
});

afterEach(() => {
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
});

function curlThrough(proxyPort: number, path: string): Promise<{ code: number; body: string }> {
  return curlExitThrough(proxyPort, `http://127.0.0.1:${originPort}${path}`);
}

function toast(text: string) {
  return page.locator("[data-sonner-toast]", { hasText: text });
}

function settingsPort(): number {
  return (vantrel.readSettings().proxyConfig as { proxy_port: number }).proxy_port;
}

describe("a port another program holds", () => {
  test("the popover says which port the proxy got instead, and why; the toolbar and the store show that one", async () => {
    expect(await vantrel.ok<boolean>("get_proxy_running")).toBe(true);
    const oldPort = (await vantrel.ok<{ port: number }>("get_config")).port;
    const held = await freePort();
    const holder = createNetServer((socket) => socket.end("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nother"));
    await new Promise<void>((resolve) => holder.listen(held, "127.0.0.1", () => resolve()));
    try {
      await page.getByRole("button", { name: `127.0.0.1:${oldPort}` }).click();
      const input = page.getByRole("textbox", { name: "端口" });
      await input.fill(String(held));
      await page.getByRole("button", { name: "保存" }).click();
      const moved = await eventually(async () => {
        const text = await page
          .locator("[data-sonner-toast]", { hasText: `端口 ${held} 已被其他程序占用` })
          .first()
          .textContent({ timeout: 200 });
        const port = /代理改用端口 (\d+)/.exec(text ?? "")?.[1];
        return port ? Number(port) : null;
      }, "the toast naming the port the proxy got");
      expect(moved).not.toBe(held);
      expect(await toast(`代理端口已更新为 ${held}`).count()).toBe(0);
      expect(settingsPort()).toBe(moved);
      expect(await input.inputValue()).toBe(String(moved));
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: `127.0.0.1:${moved}` }).waitFor();
      expect(await curlThrough(moved, "/where-it-went")).toEqual({ code: 0, body: "origin ok" });
      // Moved back where it was, for the tests after this one.
      await page.getByRole("button", { name: `127.0.0.1:${moved}` }).click();
      await input.fill(String(oldPort));
      await page.getByRole("button", { name: "保存" }).click();
      await toast(`代理端口已更新为 ${oldPort}`).waitFor();
      await page.keyboard.press("Escape");
    } finally {
      await new Promise<void>((resolve) => holder.close(() => resolve()));
    }
  });
});

describe("a start the backend refuses", () => {
  test("the toast names the failure in the screen's words, with the backend's text as its detail", async () => {
    const config = await vantrel.ok<Record<string, unknown> & { port: number }>("get_config");
    await vantrel.ok("stop_proxy");
    const start = page.getByRole("banner").getByRole("button", { name: "开启代理" });
    await start.waitFor();
    // The last port there is: held, a start has no later one to move to. A
    // port some other program holds already is as busy.
    const LAST = 65535;
    const holder = createNetServer();
    await new Promise<void>((resolve) => {
      holder.once("error", () => resolve());
      holder.listen(LAST, "127.0.0.1", () => resolve());
    });
    try {
      await vantrel.ok("update_config", { config: { ...(await vantrel.ok<object>("get_config")), port: LAST } });
      await start.click();
      const shown = page.locator("[data-sonner-toast]", { hasText: "启动代理失败" });
      await shown.waitFor();
      expect(await shown.locator("[data-title]").innerText()).toBe("启动代理失败");
      expect(await shown.locator("[data-description]").innerText()).toBe("Failed to bind to port after 1 attempts");
      await start.waitFor();
      expect(await vantrel.ok<boolean>("get_proxy_running")).toBe(false);
      // Logged as the failure it is.
      const logged = problems.errors.findIndex((text) => text.startsWith("启动代理失败"));
      expect(logged).toBeGreaterThanOrEqual(0);
      problems.errors.splice(logged, 1);
    } finally {
      await new Promise<void>((resolve) => (holder.listening ? holder.close(() => resolve()) : resolve()));
      await vantrel.ok("update_config", { config: { ...(await vantrel.ok<object>("get_config")), port: config.port } });
      await vantrel.ok("start_proxy", { config: null });
    }
    await page.getByRole("button", { name: "暂停代理" }).waitFor();
  });
});

describe("the proxy changed elsewhere", () => {
  test("the toolbar follows a stop, a pause and a start made by commands from outside the page", async () => {
    expect(await vantrel.ok<boolean>("get_proxy_running")).toBe(true);
    await page.getByRole("button", { name: "暂停代理" }).waitFor();
    await vantrel.ok("stop_proxy");
    await page.getByRole("banner").getByRole("button", { name: "开启代理" }).waitFor();
    await page.locator(".toolbar-paused", { hasText: "暂停" }).waitFor();
    await vantrel.ok("start_proxy", { config: null });
    await page.getByRole("button", { name: "暂停代理" }).waitFor();
    await page.locator(".toolbar-paused").waitFor({ state: "detached" });
    await vantrel.ok("set_proxy_paused", { paused: true });
    await page.locator(".toolbar-paused", { hasText: "暂停" }).waitFor();
    await vantrel.ok("set_proxy_paused", { paused: false });
    await page.locator(".toolbar-paused").waitFor({ state: "detached" });
    expect(await vantrel.ok<boolean>("get_proxy_running")).toBe(true);
  });
});

describe("the system proxy", () => {
  test("another proxy on this proxy's port, on another host, is not taken for this one", async () => {
    const port = (await vantrel.ok<{ port: number }>("get_config")).port;
    await page.getByRole("button", { name: "未开启系统代理" }).click();
    await toast("系统代理已开启").waitFor();
    await page.getByRole("button", { name: "已开启系统代理" }).waitFor();
    const file = join(vantrel.dataDir, "system_proxy.json");
    const setting = JSON.parse(readFileSync(file, "utf8")) as Record<string, unknown>;
    const before = await toast("系统代理被其他软件修改，请重新开启").count();
    writeFileSync(file, JSON.stringify({ ...setting, enabled: true, host: "10.11.12.13", port }));
    await eventually(
      async () => (await toast("系统代理被其他软件修改，请重新开启").count()) > before,
      "the change by another program reported",
      12000,
    );
    await page.getByRole("button", { name: "未开启系统代理" }).waitFor();
    expect(await toast("系统代理已恢复为 Vantrel").count()).toBe(0);
    expect(await vantrel.ok("get_system_proxy_status")).toMatchObject({
      enabled: true,
      host: "10.11.12.13",
      port,
      is_self_proxy: false,
    });
    // Given back to nobody: the next tests start with it off.
    writeFileSync(file, JSON.stringify({ ...setting, enabled: false }));
  }, 30000);
});

describe("the toolbar's tooltips", () => {
  test("from a fresh load on, each button names what it does on hover, the logo the proxy's next step", async () => {
    await page.reload();
    const banner = page.getByRole("banner");
    const tips: [Locator, RegExp][] = [
      [banner.getByRole("button", { name: /^(暂停|开启)代理$/ }), /^(暂停|开启)代理$/],
      [banner.getByRole("button", { name: /左侧边栏$/ }), /^(关闭|打开)左侧边栏$/],
      [banner.getByTestId("command-palette-button"), /^命令面板 \(.+\)$/],
      [banner.getByRole("button", { name: "Rules" }), /^打开规则窗口$/],
      [banner.getByRole("button", { name: "DNS" }), /^打开DNS配置窗口$/],
    ];
    for (const [button, text] of tips) {
      await button.hover();
      await page.getByRole("tooltip", { name: text }).waitFor();
      // Off to the window's corner, and the tooltip goes.
      await page.mouse.move(1, 1, { steps: 4 });
      await page.getByRole("tooltip").waitFor({ state: "detached" });
    }
  });
});
