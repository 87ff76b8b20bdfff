import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import type { Server } from "node:http";
import { join } from "node:path";

import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";

import { eventually, freePort, launchBrowser, openWindow, relayedPageUrl, Vantrel, watchPage } from "./harness";
import type { PageProblems } from "./harness";
import { Relay } from "./relay";
import { curlExitThrough } from "./traffic";

// The headless program does not offer these shell plug-ins yet; the frame logs their absence.
const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];

let vantrel: Vantrel;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let problems: PageProblems;
let origin: Server;
let originPort: number;
const originSaw: string[] = [];

beforeAll(async () => {
  // No GNOME proxy schema: the program keeps the system proxy setting in a file
  // of the scratch home.
  vantrel = await Vantrel.start({ env: { XDG_DATA_DIRS: "$HOME/no-schemas" } });
  browser = await launchBrowser();
  origin = createServer((req, res) => {
    originSaw.push(req.url ?? "");
    res.end("origin ok");
  });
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

// curl through the proxy, with no proxy exceptions from the environment.
function curlThrough(proxyPort: number, path: string): Promise<{ code: number; body: string }> {
  return curlExitThrough(proxyPort, `http://127.0.0.1:${originPort}${path}`);
}

function toast(text: string) {
  return page.locator("[data-sonner-toast]", { hasText: text });
}

// Waits for one more toast with this text than there was.
async function nextToast(text: string, before: number): Promise<void> {
  await eventually(async () => (await toast(text).count()) > before, `the toast "${text}"`);
}

function settingsPort(): number {
  return (vantrel.readSettings().proxyConfig as { proxy_port: number }).proxy_port;
}

describe("the proxy toggle", () => {
  test("the logo starts the proxy, pauses it and resumes it", async () => {
    expect(await vantrel.ok<boolean>("get_proxy_running")).toBe(false);
    await page.getByRole("banner").getByRole("button", { name: "开启代理" }).click();
    await toast(`代理已启动，端口 ${vantrel.proxyPort}`).waitFor();
    expect(await vantrel.ok<boolean>("get_proxy_running")).toBe(true);
    const through = await curlThrough(vantrel.proxyPort, "/through-the-proxy");
    expect(through).toEqual({ code: 0, body: "origin ok" });
    expect(originSaw).toContain("/through-the-proxy");
    await expect(page.locator(".toolbar-paused").count()).resolves.toBe(0);

    await page.getByRole("button", { name: "暂停代理" }).click();
    await toast("代理已暂停").waitFor();
    await page.locator(".toolbar-paused", { hasText: "暂停" }).waitFor();
    expect(await vantrel.ok<boolean>("get_proxy_paused")).toBe(true);

    const certificate = await vantrel.ok<{ trusted: boolean }>("check_root_ca_status", { keychainLevel: null });
    await page.getByRole("banner").getByRole("button", { name: "开启代理" }).click();
    if (!certificate.trusted) {
      const question = page.getByRole("alertdialog", { name: "信任根证书" });
      await question.getByText("检测到证书尚未受信任。信任 Vantrel CA 证书后即可解密 SSL 流量。").waitFor();
      await question.getByRole("button", { name: "取消" }).click();
    }
    await toast("代理已开启").waitFor();
    await page.locator(".toolbar-paused").waitFor({ state: "detached" });
    expect(await vantrel.ok<boolean>("get_proxy_paused")).toBe(false);
    expect(await vantrel.ok<boolean>("get_proxy_running")).toBe(true);
  });
});

describe("the address popover", () => {
  test("a new port moves the listener and is stored; 0, 70000, text and nothing are refused", async () => {
    expect(await vantrel.ok<boolean>("get_proxy_running")).toBe(true);
    const oldPort = (await vantrel.ok<{ port: number }>("get_config")).port;
    const newPort = await freePort();
    await page.getByRole("button", { name: `127.0.0.1:${oldPort}` }).click();
    const input = page.getByRole("textbox", { name: "端口" });
    await input.fill(String(newPort));
    await page.getByRole("button", { name: "保存" }).click();
    await toast(`代理端口已更新为 ${newPort}`).waitFor();
    expect(settingsPort()).toBe(newPort);
    expect(await curlThrough(newPort, "/after-the-move")).toEqual({ code: 0, body: "origin ok" });
    expect(originSaw).toContain("/after-the-move");
    expect((await curlThrough(oldPort, "/old-port")).code).not.toBe(0);
    // The toolbar still knows the proxy runs: the logo offers to pause it.
    await page.getByRole("button", { name: "暂停代理" }).waitFor();
    await page.getByRole("button", { name: `127.0.0.1:${newPort}` }).waitFor();

    for (const [typed, message] of [
      ["0", "端口号需在 1 到 65535 之间"],
      ["70000", "端口号需在 1 到 65535 之间"],
      ["80a", "端口号需在 1 到 65535 之间"],
      ["", "请输入代理端口"],
    ]) {
      const before = await toast(message).count();
      await input.fill(typed);
      await input.press("Enter");
      await nextToast(message, before);
      expect(await input.inputValue()).toBe(String(newPort));
      expect(settingsPort()).toBe(newPort);
    }
    expect((await vantrel.ok<{ port: number }>("get_config")).port).toBe(newPort);
    await page.keyboard.press("Escape");
  });

  test("another window's configuration is taken over, and the running proxy stays running", async () => {
    const config = await vantrel.ok<{ port: number; enabled: boolean }>("get_config");
    // The stored start-up choice says nothing of whether the proxy runs now:
    // a configuration with it off leaves the running proxy shown running.
    await vantrel.ok("plugin:event|emit", {
      event: "proxy-config-updated",
      payload: { ...config, enabled: false, host: "0.0.0.0", port: 40001 },
    });
    await page.getByRole("button", { name: /:40001$/ }).waitFor();
    await page.getByRole("button", { name: "暂停代理" }).waitFor();
    await vantrel.ok("plugin:event|emit", { event: "proxy-config-updated", payload: { ...config, enabled: false } });
    await page.getByRole("button", { name: `127.0.0.1:${config.port}` }).waitFor();
    await page.getByRole("button", { name: "暂停代理" }).waitFor();
  });
});

describe("the layout and the dialogs", () => {
  test("the sidebar button hides the filters, and a reload keeps them hidden", async () => {
    await page.getByTestId("filters-panel").waitFor();
    await page.getByRole("button", { name: "关闭左侧边栏" }).click();
    await page.getByTestId("filters-panel").waitFor({ state: "detached" });
    await page.reload();
    await page.getByRole("button", { name: "打开左侧边栏" }).waitFor();
    expect(await page.getByTestId("filters-panel").count()).toBe(0);
    await page.getByRole("button", { name: "打开左侧边栏" }).click();
    await page.getByTestId("filters-panel").waitFor();
  });

  test("the badges and shortcuts open their dialogs", async () => {
    const opens: [() => Promise<void>, string][] = [
      [() => page.getByRole("banner").getByRole("button", { name: "Rules" }).click(), "转发规则"],
      [() => page.getByRole("button", { name: "Bypass" }).click(), "Bypass 规则"],
      [() => page.getByRole("banner").getByRole("button", { name: "DNS" }).click(), "DNS 配置"],
      [() => page.getByRole("button", { name: "Connect" }).click(), "连接应用"],
      [() => page.getByRole("button", { name: "外部代理未开启" }).click(), "外部代理设置"],
      [() => page.getByRole("button", { name: "发送请求" }).click(), "Send Request"],
      [() => page.keyboard.press("Control+R"), "转发规则"],
      [() => page.keyboard.press("Control+D"), "DNS 配置"],
      [() => page.keyboard.press("Control+B"), "Bypass 规则"],
      [() => page.keyboard.press("Control+E"), "外部代理规则"],
      [() => page.keyboard.press("Control+I"), "Send Request"],
      [() => page.keyboard.press("Control+O"), "Import Request"],
    ];
    for (const [open, title] of opens) {
      await open();
      const dialog = page.getByRole("dialog", { name: title });
      await dialog.waitFor();
      // Closed by its button: an Escape pressed at once may meet the tooltip
      // of the control that had the focus, which takes the key first.
      await dialog.getByRole("button", { name: "关闭" }).click();
      await dialog.waitFor({ state: "detached" });
    }
    // Ctrl+R took the key: the page was not reloaded.
    expect(await page.evaluate(() => performance.getEntriesByType("navigation").length)).toBe(1);
  });

  test("another screen's request for the rules dialog sets the rule in the route, or clears it", async () => {
    await page.evaluate(() =>
      window.dispatchEvent(new CustomEvent("open-rules-config", { detail: { section: "rules", ruleId: "rule_m1x" } })),
    );
    await page.getByRole("dialog", { name: "转发规则" }).waitFor();
    // The rule list reads the rule from the route, says it has no such rule,
    // and clears it.
    await page.locator("[data-sonner-toast]", { hasText: "规则 rule_m1x 不存在" }).waitFor();
    await expect.poll(() => new URL(page.url()).hash).toBe("#/");
    await page.getByRole("dialog").getByRole("button", { name: "关闭" }).click();
    await page.evaluate(() =>
      window.dispatchEvent(new CustomEvent("open-rules-config", { detail: { section: "dns" } })),
    );
    await page.getByRole("dialog", { name: "DNS 配置" }).waitFor();
    expect(new URL(page.url()).hash).toBe("#/");
    await page.getByRole("dialog").getByRole("button", { name: "关闭" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
  });

  test("a dialog whose overlay never hears its closing animation end leaves the page usable", async () => {
    // Chromium loses that event when a window opens as the animation ends;
    // here the page swallows it on its way to the overlay.
    await page.evaluate(() => {
      const swallow = (event: Event) => {
        if (event.target instanceof Element && event.target.classList.contains("rt-DialogOverlay"))
          event.stopPropagation();
      };
      window.addEventListener("animationend", swallow, true);
      window.addEventListener("animationcancel", swallow, true);
      Object.assign(window, {
        hearAnimations: () => {
          window.removeEventListener("animationend", swallow, true);
          window.removeEventListener("animationcancel", swallow, true);
        },
      });
    });
    await page.keyboard.press("Control+D");
    const dialog = page.getByRole("dialog", { name: "DNS 配置" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "关闭" }).click();
    await dialog.waitFor({ state: "detached" });
    const leftover = page.locator('.rt-DialogOverlay[data-state="closed"]');
    await leftover.waitFor({ state: "attached" });
    // The closed overlay covers nothing: the toolbar takes the click.
    await page.getByRole("button", { name: "设置菜单" }).click({ timeout: 5000 });
    await page.getByRole("menuitem", { name: "设置" }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("menuitem", { name: "设置" }).waitFor({ state: "detached" });
    // Opened again, the dialog takes its overlay back and closes for good.
    await page.evaluate(() => (window as unknown as { hearAnimations: () => void }).hearAnimations());
    await page.keyboard.press("Control+D");
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "关闭" }).click();
    await page.locator(".rt-DialogOverlay").waitFor({ state: "detached" });
  });
});

describe("the shell's requests and the settings menu", () => {
  test("an app action from the backend opens the settings window", async () => {
    const opened = context.waitForEvent("page");
    await vantrel.ok("plugin:event|emit", { event: "app-action", payload: { id: "open-settings" } });
    const settings = await opened;
    await settings.waitForLoadState();
    const identity = await settings.evaluate(
      () => JSON.parse(sessionStorage.getItem("vantrel:page") ?? "{}") as { label?: string },
    );
    expect(identity.label).toBe("settings");
    expect(new URL(settings.url()).hash).toBe("#settings");
    // The main window is the one used next: a page in the background runs no animations.
    await page.bringToFront();
    // Asked again, the same window is brought forward: no second one.
    let more = 0;
    context.on("page", () => {
      more += 1;
    });
    await vantrel.ok("plugin:event|emit", { event: "open-settings" });
    await page.getByRole("button", { name: "设置菜单" }).click();
    await page.getByRole("menuitem", { name: "设置" }).click();
    expect(more).toBe(0);
    await settings.close();
    await page.bringToFront();
  });

  test("Feedback opens the feedback page; Check for Updates says it is coming", async () => {
    // The page is answered here: nothing leaves the machine.
    await context.route("https://github.com/**", (route) => route.fulfill({ status: 200, body: "feedback" }));
    const opened = context.waitForEvent("page");
    await page.getByRole("button", { name: "设置菜单" }).click();
    await page.getByRole("menuitem", { name: "Feedback" }).click();
    const feedback = await opened;
    await feedback.waitForURL("https://github.com/vantrel/vantrel/issues");
    await feedback.close();
    await page.bringToFront();
    expect(await toast("打开 Feedback 链接失败").count()).toBe(0);

    await page.getByRole("button", { name: "设置菜单" }).click();
    await page.getByRole("menuitem", { name: "Check for Updates" }).click();
    await toast("检查更新功能即将上线").waitFor();
  });
});

describe("the system proxy", () => {
  test("the badge switches it with no alarm from the echoes; a change by another program is reported", async () => {
    // Every toast the page shows from now on, and every status the backend pushes.
    await page.evaluate(() => {
      const seen: string[] = [];
      const counted = new WeakSet<Element>();
      (window as unknown as { seenToasts: string[] }).seenToasts = seen;
      // A toast may come inside a new list element: look inside what was added.
      new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) {
            if (!(node instanceof HTMLElement)) continue;
            const toasts = node.matches("[data-sonner-toast]")
              ? [node]
              : [...node.querySelectorAll("[data-sonner-toast]")];
            for (const toast of toasts) {
              if (counted.has(toast)) continue;
              counted.add(toast);
              seen.push(toast.textContent ?? "");
            }
          }
        }
      }).observe(document.body, { childList: true, subtree: true });
    });
    await page.evaluate((token) => {
      const statuses: { enabled: boolean; is_self_proxy: boolean }[] = [];
      (window as unknown as { statuses: typeof statuses }).statuses = statuses;
      const socket = new WebSocket(`ws://${location.host}/ipc`);
      socket.onopen = () => {
        socket.send(JSON.stringify({ token, window: "main" }));
        socket.send(
          JSON.stringify({ id: 1, cmd: "subscribe_system_proxy_events", args: { onEvent: "__CHANNEL__:77" } }),
        );
      };
      socket.onmessage = (event) => {
        const message = JSON.parse(String(event.data)) as { channel?: number; message?: (typeof statuses)[number] };
        if (message.channel === 77 && message.message) statuses.push(message.message);
      };
    }, vantrel.token);
    const statuses = () => page.evaluate(() => (window as unknown as { statuses: { enabled: boolean }[] }).statuses);
    // Both the command's own report and the backend's periodic check have told of the change.
    const reported = (enabled: boolean, from: number) =>
      eventually(
        async () => (await statuses()).slice(from).filter((s) => s.enabled === enabled).length >= 2,
        `two reports of the system proxy ${enabled ? "on" : "off"}`,
        12000,
      );

    const port = (await vantrel.ok<{ port: number }>("get_config")).port;
    let from = (await statuses()).length;
    await page.getByRole("button", { name: "未开启系统代理" }).click();
    await toast("系统代理已开启").waitFor();
    await page.getByRole("button", { name: "已开启系统代理" }).waitFor();
    const status = await vantrel.ok<{ enabled: boolean; is_self_proxy: boolean; port: number }>(
      "get_system_proxy_status",
    );
    expect(status).toMatchObject({ enabled: true, is_self_proxy: true, port });
    const file = join(vantrel.dataDir, "system_proxy.json");
    expect(existsSync(file)).toBe(true);
    await reported(true, from);

    from = (await statuses()).length;
    await page.getByRole("button", { name: "已开启系统代理" }).click();
    await toast("系统代理已关闭").waitFor();
    await page.getByRole("button", { name: "未开启系统代理" }).waitFor();
    expect(await vantrel.ok<{ enabled: boolean }>("get_system_proxy_status")).toMatchObject({ enabled: false });
    await reported(false, from);

    // Another program points the system proxy elsewhere.
    const setting = JSON.parse(readFileSync(file, "utf8")) as Record<string, unknown>;
    writeFileSync(file, JSON.stringify({ ...setting, enabled: true, host: "127.0.0.1", port: port === 1 ? 2 : 1 }));
    await toast("系统代理被其他软件修改，请重新开启").waitFor({ timeout: 12000 });

    const seen = await page.evaluate(() => (window as unknown as { seenToasts: string[] }).seenToasts);
    expect(seen).toEqual(["系统代理已开启", "系统代理已关闭", "系统代理被其他软件修改，请重新开启"]);
  }, 45000);
});

describe("a lost connection", () => {
  test("the system-proxy watch works again once the connection is back", async () => {
    const relay = new Relay(Number(new URL(vantrel.url).port));
    await relay.start();
    const other = await browser.newContext();
    const relayed = await other.newPage();
    const seen: PageProblems = { violations: [], errors: [] };
    // Calls cut off by the drop are reported by the frame as a lost connection.
    await watchPage(relayed, seen, [
      ...SHELL_NOT_YET,
      /WebSocket connection to .* failed/,
      /ERR_CONNECTION/,
      /The connection to Vantrel was lost/,
    ]);
    // What the page's sockets have had answered, by command: the watch is
    // back once the socket after the drop has answered its subscription and
    // the status read that follows it.
    const answered: Set<string>[] = [];
    relayed.on("websocket", (socket) => {
      const done = new Set<string>();
      answered.push(done);
      const sent = new Map<number, string>();
      socket.on("framesent", ({ payload }) => {
        if (typeof payload !== "string") return;
        const call = JSON.parse(payload) as { id?: number; cmd?: string };
        if (typeof call.id === "number" && call.cmd) sent.set(call.id, call.cmd);
      });
      socket.on("framereceived", ({ payload }) => {
        if (typeof payload !== "string") return;
        const reply = JSON.parse(payload) as { id?: number };
        const cmd = typeof reply.id === "number" ? sent.get(reply.id) : undefined;
        if (cmd) done.add(cmd);
      });
    });
    await relayed.goto(relayedPageUrl(vantrel, relay.port));
    // Gone while the toolbar sets itself up, and back.
    await relayed.locator(".toolbar").waitFor();
    // The sockets opened before the drop (the page's, and the live events'
    // worker's, which also goes through the relay).
    const beforeDrop = answered.length;
    relay.goDown();
    await relayed.getByTestId("connection-lost").waitFor();
    relay.up();
    await relayed.getByTestId("connection-lost").waitFor({ state: "hidden", timeout: 10000 });
    await eventually(
      async () =>
        answered
          .slice(beforeDrop)
          .some((done) => done.has("subscribe_system_proxy_events") && done.has("get_system_proxy_status")),
      "the system-proxy watch on the new connection",
    );
    await relayed.getByRole("button", { name: "未开启系统代理" }).waitFor();

    // Switched on by someone else: the page hears of it.
    const port = (await vantrel.ok<{ port: number }>("get_config")).port;
    await vantrel.ok("enable_system_proxy", { host: "127.0.0.1", port });
    await relayed.locator("[data-sonner-toast]", { hasText: "系统代理已恢复为 Vantrel" }).waitFor();
    await relayed.getByRole("button", { name: "已开启系统代理" }).waitFor();
    expect(seen.violations).toEqual([]);
    expect(seen.errors).toEqual([]);
    await other.close();
    await relay.close();
  });
});
