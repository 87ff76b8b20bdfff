// The connect-apps dialog and the command palette against the real program.
// "Google Chrome（New Profile）" starts Debian's Chromium, headless, through a
// stand-in named like Chrome on the program's PATH: it passes on what the
// launcher gave it (profile, proxy switch) and opens the test's loopback
// origin instead of the check page, so nothing leaves the machine.
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, freePort, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { Origin, recordLoopback } from "./traffic";

// The headless program does not offer these shell plug-ins yet; the frame logs their absence.
const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];
const CHROMIUM = process.env.VANTREL_CHROMIUM ?? "/usr/bin/chromium";

let fakeBin: string;
let pidFile: string;
let vantrel: Vantrel;
let origin: Origin;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let problems: PageProblems;

function fakeChrome(script: string): void {
  const file = join(fakeBin, "google-chrome-stable");
  writeFileSync(file, script);
  chmodSync(file, 0o755);
}

// Chromium with the launcher's switches up to "--"; the pages after it are
// replaced by the origin's. Loopback goes through the proxy only when asked.
const HEADLESS_CHROMIUM = `#!/bin/bash
echo $$ >> "$VANTREL_TEST_PIDS"
args=()
for arg in "$@"; do
  [ "$arg" = "--" ] && break
  args+=("$arg")
done
exec ${CHROMIUM} --headless=new --disable-gpu --no-sandbox "\${args[@]}" --proxy-bypass-list='<-loopback>' \\
  --disable-features=ChromeWhatsNewUI,SidePanelPinning,NetworkTimeServiceQuerying,OptimizationHints,MediaRouter \\
  -- "$VANTREL_TEST_PAGE"
`;
// Its interpreter does not exist: the start itself fails.
const BROKEN_CHROME = "#!/nonexistent/interpreter\n";
// Starts and never connects.
const SILENT_CHROME = "#!/bin/sh\nexit 0\n";

function startedBrowsers(): number[] {
  if (!existsSync(pidFile)) return [];
  return readFileSync(pidFile, "utf8").split("\n").filter(Boolean).map(Number);
}

function stopStartedBrowsers(): void {
  for (const pid of startedBrowsers()) {
    try {
      process.kill(pid, "SIGTERM");
    } catch {
      // Already gone.
    }
  }
}

beforeAll(async () => {
  fakeBin = mkdtempSync(join(tmpdir(), "vantrel-fake-chrome-"));
  pidFile = join(fakeBin, "pids");
  fakeChrome(HEADLESS_CHROMIUM);
  origin = await Origin.start();
  vantrel = await Vantrel.start({
    enabled: false,
    env: {
      PATH: `${fakeBin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
      VANTREL_TEST_PIDS: pidFile,
      VANTREL_TEST_PAGE: origin.url("/from-connect-apps"),
    },
  });
  await recordLoopback(vantrel);
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
  await page.getByTestId("request-table").waitFor();
});

afterAll(async () => {
  stopStartedBrowsers();
  await browser?.close();
  await origin?.stop();
  await vantrel?.dispose();
  rmSync(fakeBin, { recursive: true, force: true });
});

afterEach(() => {
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
});

function connectDialog(): Locator {
  return page.getByTestId("connect-apps-dialog");
}

function card(id: string): Locator {
  return connectDialog().locator(`[data-testid="connect-app-card"][data-id="${id}"]`);
}

async function openConnectApps(): Promise<void> {
  if (await connectDialog().isVisible()) return;
  await page.locator(".toolbar").getByText("Connect", { exact: true }).click();
  await connectDialog().getByTestId("connect-apps").waitFor();
}

async function closeDialogs(): Promise<void> {
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").first().waitFor({ state: "detached" });
}

describe("the connect-apps dialog", () => {
  test("shows its entries by category, with the proxy off; a browser tab is not offered Electron", async () => {
    await openConnectApps();
    const groups = connectDialog().getByTestId("connect-group");
    expect(await groups.locator("h3").allInnerTexts()).toEqual(["桌面端", "终端", "移动端", "其他"]);
    expect(await connectDialog().getByTestId("connect-app-card").count()).toBe(8);
    expect(await card("electron").count()).toBe(0);
    // The root is not trusted yet: no card promises decrypted HTTPS.
    expect(await card("chrome").getByTestId("connect-linux-note").innerText()).toBe(
      "Linux：依次查找 google-chrome、chromium；根证书安装并信任之前，HTTPS 不会被解密。",
    );
    expect(await connectDialog().innerText()).not.toContain("无需安装");
    await connectDialog().getByText("点击任一入口时自动启动代理").waitFor();
    expect(await connectDialog().getByTestId("connect-port").innerText()).toBe(`当前端口: ${vantrel.proxyPort}`);
    expect(await card("docker").innerText()).toContain("进入结构化说明");
    expect(await card("chrome").innerText()).toContain("执行连接动作");
    // On Linux the cards that work differently there say how.
    expect(await card("docker").getByTestId("connect-linux-note").innerText()).toContain("host-gateway");
    expect(await connectDialog().getByTestId("connect-linux-note").count()).toBe(4);
  });

  test("a Chrome that cannot start says why; one that never connects holds nothing up", async () => {
    fakeChrome(BROKEN_CHROME);
    await card("chrome").click();
    const toast = connectDialog()
      .locator("[data-sonner-toast]")
      .filter({ hasText: /^启动 Chrome 失败: / });
    await toast.waitFor();
    await eventually(async () => (await card("chrome").isEnabled()) || undefined, "the entries free again");
    // The run started the proxy it needed.
    expect(await vantrel.ok<boolean>("get_proxy_running")).toBe(true);
    await connectDialog().getByText("代理运行中").waitFor();

    // One that starts and never connects: the launch is done, nothing waits on it.
    fakeChrome(SILENT_CHROME);
    await card("chrome").click();
    await connectDialog().locator("[data-sonner-toast]").filter({ hasText: "Chrome 已启动" }).waitFor();
    await eventually(async () => (await card("docker").isEnabled()) || undefined, "the entries free again");
  });

  test("Google Chrome (New Profile) starts Chromium through the proxy, and its page shows in the table", async () => {
    fakeChrome(HEADLESS_CHROMIUM);
    // The proxy runs since the test before; the bypass list it started with
    // holds loopback again (one changed while it was stopped is not applied at
    // its start), so loopback is switched off once more.
    expect(await vantrel.ok<boolean>("get_proxy_running")).toBe(true);
    await recordLoopback(vantrel);
    // The browser asks for its own services' hosts too: everything but the
    // origin goes on to an upstream proxy on a loopback port nothing listens
    // on, so the proxy neither resolves nor reaches any other host.
    await vantrel.ok("update_upstream", {
      downstreamConfig: {
        proxy_type: "Http",
        host: "127.0.0.1",
        port: await freePort(),
        auth: null,
        tls_insecure: false,
        force_downstream_dns: false,
        enabled: true,
      },
    });
    await vantrel.ok("update_downstream_list", { downstreamMode: { Blacklist: [{ Exact: "127.0.0.1" }] } });
    await openConnectApps();
    await card("chrome").click();
    await connectDialog().locator("[data-sonner-toast]").filter({ hasText: "Chrome 已启动" }).first().waitFor();
    await eventually(
      async () => origin.requests.some((request) => request.url === "/from-connect-apps"),
      "the origin reached by the browser",
      30000,
    );
    const request = origin.requests.find((entry) => entry.url === "/from-connect-apps");
    expect(String(request?.headers["user-agent"])).toContain("Chrome");
    await closeDialogs();
    const row = page
      .locator('[role="row"][data-session-id]')
      .filter({ has: page.getByText(origin.url("/from-connect-apps"), { exact: true }) });
    await row.first().waitFor({ timeout: 15000 });
    // The launcher gave the browser a profile of its own under the home.
    expect(existsSync(join(vantrel.home, ".local/share/Vantrel/Chrome/Vantrel"))).toBe(true);
    stopStartedBrowsers();
  });

  test("Fresh Terminal without any terminal emulator says so and shows the script to run by hand", async () => {
    await openConnectApps();
    await card("terminal-fresh").click();
    await connectDialog().locator("[data-sonner-toast]").filter({ hasText: "启动终端失败" }).waitFor();
    const doc = page.getByTestId("connect-doc-dialog");
    await doc.waitFor();
    await doc.getByText("终端没有启动").waitFor();
    await doc
      .getByText("没有找到能启动的终端程序（或没有图形界面）。请自己打开一个终端，执行下方的运行脚本。")
      .waitFor();
    await doc.getByText("macOS / Linux 运行脚本").waitFor();
    await doc.getByText("Linux 上的差异").waitFor();
    const script = (await doc.getByTestId("connect-terminal").first().innerText())
      .replace(/^command\s*\$ /, "")
      .trim()
      .replace(/^'|'$/g, "");
    expect(existsSync(script)).toBe(true);
    await doc.getByRole("button", { name: "关闭" }).click();
    await doc.waitFor({ state: "detached" });
  });

  test("with the proxy on loopback, devices get a note instead of an address, local tools 127.0.0.1", async () => {
    const lan = (
      await vantrel.ok<{ ip: string; ip_type: string; is_loopback: boolean }[]>("get_network_interfaces")
    ).filter((entry) => entry.ip_type === "IPv4" && !entry.is_loopback && !entry.ip.startsWith("127."));
    const doc = page.getByTestId("connect-doc-dialog");
    for (const id of ["android", "ios"]) {
      await openConnectApps();
      await eventually(async () => (await card(id).isEnabled()) || undefined, "the entries free");
      await card(id).click();
      await doc.waitFor();
      await doc.getByText("先开启局域网监听").waitFor();
      const text = await doc.innerText();
      expect(text).toContain("仅监听本地 (127.0.0.1)");
      for (const entry of lan) expect(text).not.toContain(entry.ip);
      await doc.getByRole("button", { name: "关闭" }).click();
      await doc.waitFor({ state: "detached" });
    }
    await openConnectApps();
    await card("anything").click();
    await doc.waitFor();
    const values = await doc.getByTestId("connect-terminal").allInnerTexts();
    expect(values.length).toBeGreaterThan(0);
    for (const value of values) expect(value).toMatch(/=http:\/\/(127\.0\.0\.1|localhost):\d+/);
    const text = await doc.innerText();
    for (const entry of lan) expect(text).not.toContain(entry.ip);
    await doc.getByRole("button", { name: "关闭" }).click();
    await doc.waitFor({ state: "detached" });
  });

  test("Existing Terminal writes its script and shows the page with the script to run", async () => {
    await eventually(async () => (await card("terminal-existing").isEnabled()) || undefined, "the entries free");
    await card("terminal-existing").click();
    const doc = page.getByTestId("connect-doc-dialog");
    await doc.waitFor();
    await doc.getByText("Existing Terminal", { exact: true }).waitFor();
    await doc.getByText("复用会话", { exact: true }).waitFor();
    await doc.getByText("macOS / Linux 运行脚本").waitFor();
    await doc.getByText("Linux 上的差异").waitFor();
    const terminal = doc.getByTestId("connect-terminal").first();
    const text = await terminal.innerText();
    expect(text).toMatch(/^command\s*\$ /);
    const script = text
      .replace(/^command\s*\$ /, "")
      .trim()
      .replace(/^'|'$/g, "");
    expect(existsSync(script)).toBe(true);
    // It loads the environment script, which names the proxy.
    const sourced = /^\. "([^"]+)"$/m.exec(readFileSync(script, "utf8"))?.[1] ?? "";
    expect(readFileSync(sourced, "utf8")).toContain(`http://localhost:${vantrel.proxyPort}`);
    await doc.getByRole("button", { name: "关闭" }).click();
    await doc.waitFor({ state: "detached" });
    await closeDialogs();
  });
});

describe("the command palette", () => {
  test("opens on its shortcut, finds 设置 and opens the settings window", async () => {
    await page.locator("body").click({ position: { x: 5, y: 300 } });
    await page.keyboard.press("Control+K");
    const palette = page.getByTestId("command-palette");
    await palette.waitFor();
    expect(await palette.locator(".command-palette-shortcut").innerText()).toBe("Ctrl+K");
    const input = page.getByTestId("command-palette-input");
    await eventually(
      async () => (await input.evaluate((node) => node === document.activeElement)) || undefined,
      "the input focused",
    );
    // In a browser tab the Electron entry is not offered.
    expect(await palette.locator("[data-command-id]").count()).toBe(26);
    await input.fill("设置");
    await eventually(
      async () => (await palette.locator("[data-command-id]").first().getAttribute("data-command-id")) === "settings",
      "settings ranked first",
    );
    expect(await palette.locator('[data-command-id][data-selected="true"]').getAttribute("data-command-id")).toBe(
      "settings",
    );
    const opened = context.waitForEvent("page");
    await page.keyboard.press("Enter");
    const settings = await opened;
    await settings.waitForLoadState();
    const identity = await settings.evaluate(
      () => JSON.parse(sessionStorage.getItem("vantrel:page") ?? "{}") as { label?: string },
    );
    expect(identity.label).toBe("settings");
    await palette.waitFor({ state: "detached" });
    await settings.close();
    await page.bringToFront();
  });

  test("a raw request pasted from the clipboard keeps its lines: host, headers and body reach the composer", async () => {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(vantrel.url).origin });
    const raw = "PUT /raw?k=v HTTP/1.1\r\nHost: 127.0.0.1:9\r\nX-Pasted: yes\r\n\r\nline one\nline two";
    await page.evaluate((text) => navigator.clipboard.writeText(text), raw);
    await page.getByTestId("command-palette-button").click();
    const palette = page.getByTestId("command-palette");
    const input = page.getByTestId("command-palette-input");
    await input.focus();
    await page.keyboard.press("Control+V");
    await eventually(
      async () =>
        (await palette.locator('[data-command-id][data-selected="true"]').getAttribute("data-command-id")) ===
        "send-request",
      "the composer recommended",
    );
    await page.keyboard.press("Enter");
    const composer = page.getByRole("dialog", { name: "Send Request" });
    await composer.waitFor();
    expect(await composer.getByRole("textbox", { name: "URL" }).inputValue()).toBe("https://127.0.0.1:9/raw?k=v");
    const request = composer.getByTestId("composer-request");
    await request.getByRole("tab", { name: /Headers/ }).click();
    const keys = await request
      .locator('input[aria-label="Headers key"]')
      .evaluateAll((nodes) => nodes.map((node) => (node as HTMLInputElement).value));
    expect(keys).toContain("X-Pasted");
    await request.getByRole("tab", { name: /Body/ }).click();
    expect(await composer.getByRole("textbox", { name: "Body" }).inputValue()).toBe("line one\nline two");
    await page.keyboard.press("Escape");
    await composer.waitFor({ state: "detached" });
  });

  test("a pasted curl command recommends its tools; arrows wrap; an entry runs a connect app", async () => {
    await page.getByTestId("command-palette-button").click();
    const palette = page.getByTestId("command-palette");
    const input = page.getByTestId("command-palette-input");
    await input.fill("curl -X POST https://a.test/api -d x=1");
    await eventually(async () => (await palette.locator("[data-command-id]").count()) === 2, "only the curl commands");
    expect(await palette.getByRole("button", { name: "Recommended" }).getAttribute("aria-pressed")).toBe("true");
    const shown = await palette
      .locator("[data-command-id]")
      .evaluateAll((nodes) => nodes.map((node) => node.getAttribute("data-command-id")));
    expect([...shown].sort()).toEqual(["send-request", "tool-code-snippet"]);
    const selected = () => palette.locator('[data-command-id][data-selected="true"]').getAttribute("data-command-id");
    expect(await selected()).toBe(shown[0]);
    await page.keyboard.press("ArrowUp");
    expect(await selected()).toBe(shown[1]);
    await page.keyboard.press("ArrowDown");
    expect(await selected()).toBe(shown[0]);

    await input.fill("anything");
    await eventually(
      async () =>
        (await palette.locator("[data-command-id]").first().getAttribute("data-command-id")) === "connect-app-anything",
      "the connect entry first",
    );
    await page.keyboard.press("Enter");
    await palette.waitFor({ state: "detached" });
    const doc = page.getByTestId("connect-doc-dialog");
    await doc.waitFor();
    await doc.getByText("通用代理", { exact: true }).waitFor();
    await doc.getByText(`localhost:${vantrel.proxyPort}`, { exact: true }).first().waitFor();
    await doc.getByRole("button", { name: "关闭" }).click();
    await doc.waitFor({ state: "detached" });

    // Closing forgot the chosen filter and the text.
    await page.keyboard.press("Control+K");
    await palette.waitFor();
    expect(await input.inputValue()).toBe("");
    expect(await palette.getByRole("button", { name: "All" }).getAttribute("aria-pressed")).toBe("true");
    await page.keyboard.press("Escape");
    await palette.waitFor({ state: "detached" });
  });
});
