// The first-run setup against the real program, from a truly fresh profile:
// its overlay, the skip, the terminal and browser test paths with their
// failures. Browsers are stand-in scripts on the program's PATH, so no real
// browser is ever started and nothing leaves loopback: the test addresses are
// on the check host, which the proxy answers itself.
import { execFile } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";

import { eventually, launchBrowser, ONBOARDING_DONE_KEY, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";

const TEST_URL = "https://kelvoran.vantrel.test/?source=onboarding";

let browser: Browser;
let fakeBin: string;
const programs: Vantrel[] = [];
const pages: PageProblems[] = [];

// The stand-in for Chrome: whatever the test writes into it last.
function fakeBrowser(script: string): void {
  const file = join(fakeBin, "google-chrome-stable");
  writeFileSync(file, script);
  chmodSync(file, 0o755);
}

// A browser that does what a real one would: one page load through the proxy
// it was given, trusting the proxy's root (a real one trusts its digest).
const CONNECTING_BROWSER = `#!/bin/sh
proxy=""; url=""; after=""
for arg in "$@"; do
  if [ -n "$after" ]; then url="$arg"; fi
  case "$arg" in --proxy-server=*) proxy="\${arg#--proxy-server=}";; --) after=1;; esac
done
exec /usr/bin/curl -s -o /dev/null --max-time 5 --cacert "$HOME/.vantrel/certs/root_ca.crt" -x "http://$proxy" "$url"
`;
const SILENT_BROWSER = "#!/bin/sh\nexit 0\n";
// Its interpreter does not exist: the exec itself fails.
const BROKEN_BROWSER = "#!/nonexistent/interpreter\n";

async function freshProgram(): Promise<Vantrel> {
  const vantrel = await Vantrel.start({
    onboarded: false,
    env: { PATH: `${fakeBin}:${process.env.PATH ?? "/usr/bin:/bin"}`, XDG_DATA_DIRS: "$HOME/no-schemas" },
  });
  programs.push(vantrel);
  return vantrel;
}

async function mainWindow(vantrel: Vantrel, context?: BrowserContext): Promise<Page> {
  const opened = await openWindow(context ?? (await browser.newContext()), vantrel, "main", "/");
  pages.push(opened.problems);
  return opened.page;
}

function preferences(vantrel: Vantrel): Record<string, unknown> {
  if (!existsSync(vantrel.preferenceFile)) return {};
  return JSON.parse(readFileSync(vantrel.preferenceFile, "utf8")) as Record<string, unknown>;
}

function overlay(page: Page) {
  return page.getByTestId("onboarding-overlay");
}

async function gateSettled(page: Page, state: "open" | "done"): Promise<void> {
  await page.locator(`body[data-onboarding="${state}"]`).waitFor({ state: "attached" });
}

// From step 1 with a fresh root: install it (the scratch home's own trust
// store), then on to the capture step, ready.
async function toCaptureStep(page: Page): Promise<void> {
  await page.getByRole("button", { name: "安装根证书" }).click();
  await page.getByText("根证书已信任，HTTPS 抓包已就绪").waitFor();
  await page.getByRole("button", { name: "已信任" }).waitFor();
  await page.getByRole("button", { name: "下一步" }).click();
  await page.getByText("捕获你的第一条请求").waitFor();
  await page.getByText("抓包环境已就绪。你可以直接打开 Browser，或切到 Terminal 主动发一条请求。").waitFor();
}

// A command line as the user would paste it into a shell in the program's home.
function runInShell(command: string, home: string): Promise<number> {
  return new Promise((resolve) => {
    execFile("sh", ["-c", command], { env: { PATH: process.env.PATH, HOME: home }, timeout: 10000 }, (error) =>
      resolve(error ? ((error as { code?: number }).code ?? 1) : 0),
    );
  });
}

function curlThroughProxy(port: number, url: string): Promise<number> {
  return new Promise((resolve) => {
    execFile(
      "curl",
      ["-s", "-o", "/dev/null", "--max-time", "5", "-x", `http://127.0.0.1:${port}`, url],
      { env: { PATH: process.env.PATH } },
      (error) => resolve(error ? 1 : 0),
    );
  });
}

beforeAll(async () => {
  fakeBin = mkdtempSync(join(tmpdir(), "vantrel-fake-bin-"));
  fakeBrowser(SILENT_BROWSER);
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  for (const vantrel of programs) await vantrel.dispose();
  rmSync(fakeBin, { recursive: true, force: true });
});

afterEach(() => {
  for (const problems of pages.splice(0)) {
    expect(problems.violations).toEqual([]);
    expect(problems.errors).toEqual([]);
  }
});

describe("a fresh profile", () => {
  let vantrel: Vantrel;
  let page: Page;

  beforeAll(async () => {
    vantrel = await freshProgram();
  });

  test("opens the main window on the setup, and only the main window's home", async () => {
    const context = await browser.newContext();
    page = await mainWindow(vantrel, context);
    await overlay(page).waitFor();
    await page.getByText("Vantrel Setup").waitFor();
    await page.getByRole("heading", { name: "在开始之前，先完成一次真实抓包" }).waitFor();
    const steps = (await page.locator(".onboarding-step").allInnerTexts()).map((text) =>
      text.replace(/\s+/g, " ").trim(),
    );
    expect(steps).toEqual(["1 证书", "2 首次抓包", "3 开始使用"]);
    await page.getByText("根证书尚未安装").waitFor();
    expect(await page.getByRole("button", { name: "下一步" }).isDisabled()).toBe(true);

    const settings = await openWindow(context, vantrel, "settings", "/settings");
    pages.push(settings.problems);
    await settings.page.getByRole("tab").first().waitFor();
    expect(await settings.page.getByTestId("onboarding-overlay").count()).toBe(0);
    await settings.page.close();
  });

  test("跳过设置 stores the flag, and the setup does not return after a restart", async () => {
    await page.getByRole("button", { name: "跳过设置" }).click();
    await overlay(page).waitFor({ state: "detached" });
    await eventually(async () => preferences(vantrel)[ONBOARDING_DONE_KEY] === true, "the flag stored");

    await vantrel.stop();
    await vantrel.launch();
    const again = await mainWindow(vantrel);
    await gateSettled(again, "done");
    await again.locator(".toolbar").waitFor();
    expect(await overlay(again).count()).toBe(0);
  });
});

describe("the terminal path", () => {
  test("captures a first request made after the press, and moves to the last step", async () => {
    const vantrel = await freshProgram();
    const context = await browser.newContext({ permissions: ["clipboard-read", "clipboard-write"] });
    const page = await mainWindow(vantrel, context);
    await toCaptureStep(page);
    // The preparation started the proxy the user had off.
    expect(await vantrel.ok<boolean>("get_proxy_running")).toBe(true);

    await page.getByRole("tab", { name: "Terminal" }).click();
    const port = vantrel.proxyPort;
    const root = join(vantrel.dataDir, "certs/root_ca.crt");
    expect(await page.getByTestId("onboarding-command").innerText()).toBe(
      `curl --cacert "${root}" -x http://127.0.0.1:${port} "${TEST_URL}"`,
    );
    expect(await page.getByTestId("onboarding-target").innerText()).toBe(`127.0.0.1:${port}`);

    // A marked request before the test started does not count.
    expect(await curlThroughProxy(port, "http://kelvoran.vantrel.test/?source=onboarding")).toBe(0);
    await eventually(
      async () => (await vantrel.ok<{ total: number }>("list_sessions", { filter: null })).total >= 1,
      "the early request stored",
    );

    await page.getByRole("button", { name: "通过代理请求" }).click();
    const row = page.getByTestId("onboarding-captured");
    await row.first().waitFor();
    await page.getByText("已捕获 1 条请求，可以继续下一步。").waitFor();
    expect(await row.count()).toBe(1);
    const text = await row.first().innerText();
    expect(text).toContain("GET");
    expect(text).toContain(TEST_URL);

    // The copied command works as pasted on Linux, and the capture made
    // before stays: the two count together.
    await page.getByRole("button", { name: "复制命令" }).click();
    await page.getByRole("button", { name: "已复制" }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    expect(copied).toBe(await page.getByTestId("onboarding-command").innerText());
    expect(await runInShell(copied, vantrel.home)).toBe(0);
    await page.getByText("已捕获 2 条请求，可以继续下一步。").waitFor();

    await page.getByRole("button", { name: "下一步" }).click();
    await page.getByText("Setup complete").waitFor();
    await page.getByRole("heading", { name: "你已经可以开始检查流量了" }).waitFor();
    await page.getByRole("button", { name: "进入 Vantrel" }).click();
    await overlay(page).waitFor({ state: "detached" });
    await eventually(async () => preferences(vantrel)[ONBOARDING_DONE_KEY] === true, "the flag stored");
  });
});

describe("the browser path", () => {
  test("a browser that cannot start, one that never connects, then one that does", async () => {
    const vantrel = await freshProgram();
    const page = await mainWindow(vantrel);
    await toCaptureStep(page);
    const open = page.getByRole("button", { name: "在 Browser 中打开" });
    const error = page.getByTestId("onboarding-error");

    fakeBrowser(BROKEN_BROWSER);
    await open.click();
    await error.waitFor();
    expect(await error.innerText()).toMatch(/^启动 Chrome 失败: /);
    await eventually(async () => (await open.isEnabled()) || undefined, "the button back");

    fakeBrowser(SILENT_BROWSER);
    await open.click();
    await page.getByText("已在 Chrome 中打开测试请求，等待流量中…").waitFor();
    expect(await error.count()).toBe(0);
    expect(await page.getByTestId("onboarding-live").innerText()).toContain("Waiting for traffic...");
    expect(await page.getByRole("button", { name: "下一步" }).isDisabled()).toBe(true);

    fakeBrowser(CONNECTING_BROWSER);
    await open.click();
    await page.getByTestId("onboarding-captured").first().waitFor();
    await page.getByText("已捕获 1 条请求，可以继续下一步。").waitFor();
    expect(await page.getByRole("button", { name: "下一步" }).isEnabled()).toBe(true);
    fakeBrowser(SILENT_BROWSER);
  });
});

describe("abandoning the setup", () => {
  test("mid-way leaves no later change behind", async () => {
    const vantrel = await freshProgram();
    const page = await mainWindow(vantrel);
    await toCaptureStep(page);
    await page.getByRole("tab", { name: "Terminal" }).click();

    // A test and a preparation still under way when the user leaves.
    await page.getByRole("button", { name: "通过代理请求" }).click();
    await page.getByRole("button", { name: "重新准备环境" }).click();
    await page.getByRole("button", { name: "跳过设置" }).click();
    await overlay(page).waitFor({ state: "detached" });
    await eventually(async () => preferences(vantrel)[ONBOARDING_DONE_KEY] === true, "the flag stored");

    // Their answers come back to a closed setup: nothing shows again.
    await eventually(
      async () => (await vantrel.ok<{ total: number }>("list_sessions", { filter: null })).total >= 1,
      "the abandoned test request stored",
    );
    await page.locator(".toolbar").waitFor();
    expect(await overlay(page).count()).toBe(0);
    expect(await page.locator('body[data-onboarding="done"]').count()).toBe(1);
  });
});

describe("a machine without certutil or a display", () => {
  test("each step says what is wrong and what to do, gives up in time, and keeps what succeeded", async () => {
    fakeBrowser(SILENT_BROWSER);
    // Only the stand-in browser on the PATH: no certutil, and a browser that
    // never sends its request, as none opens without a display.
    const vantrel = await Vantrel.start({
      onboarded: false,
      env: { PATH: fakeBin, XDG_DATA_DIRS: "$HOME/no-schemas" },
    });
    programs.push(vantrel);
    const opened = await openWindow(await browser.newContext(), vantrel, "main", "/", [
      /WebSocket connection to .* failed/,
      /ERR_CONNECTION/,
      /The connection to Vantrel was lost/,
    ]);
    pages.push(opened.problems);
    const page = opened.page;
    const error = page.getByTestId("onboarding-error");

    await page.getByRole("button", { name: "安装根证书" }).click();
    await error.waitFor();
    expect(await error.innerText()).toBe(
      "安装根证书失败：本机没有 certutil，浏览器的证书库无法写入。请安装 libnss3-tools（sudo apt install libnss3-tools）后再点“安装根证书”；或点“改用 HTTP 测试继续”，先用不加密的测试地址完成抓包（HTTPS 要等根证书装好后才会解密）。",
    );
    expect(await page.getByTestId("onboarding-error-detail").innerText()).toContain("certutil");
    await page.getByRole("button", { name: "改用 HTTP 测试继续" }).click();
    await page.getByText("捕获你的第一条请求").waitFor();
    await page.getByText("抓包环境已就绪。你可以直接打开 Browser，或切到 Terminal 主动发一条请求。").waitFor();

    await page.getByRole("button", { name: "在 Browser 中打开" }).click();
    await page.getByText("已在 Chrome 中打开测试请求，等待流量中…").waitFor();
    await expect
      .poll(() => error.innerText().catch(() => ""), { timeout: 30000 })
      .toBe("浏览器 20 秒内没有发来测试请求（没有图形界面时浏览器无法打开）。请改用 Terminal 继续。");

    await page.getByRole("tab", { name: "Terminal" }).click();
    // Without an installed root the proxy cannot decrypt: the test goes over plain HTTP.
    expect(await page.getByTestId("onboarding-command").innerText()).toBe(
      `curl -x http://127.0.0.1:${vantrel.proxyPort} "http://kelvoran.vantrel.test/?source=onboarding"`,
    );
    await page.getByRole("button", { name: "通过代理请求" }).click();
    await page.getByText("已捕获 1 条请求，可以继续下一步。").waitFor();

    // The proxy switched off elsewhere: the failure says so, the capture stays.
    await vantrel.ok("stop_proxy");
    await page.getByRole("button", { name: "通过代理请求" }).click();
    await expect
      .poll(() => error.innerText().catch(() => ""))
      .toBe("代理没有运行，测试请求无法经过它。请点击“重新准备环境”启动代理后重试。");
    expect(await page.getByTestId("onboarding-captured").count()).toBe(1);
    expect(await page.getByRole("button", { name: "下一步" }).isEnabled()).toBe(true);

    // The backend gone: the preparation gives up and can be asked again.
    await vantrel.kill();
    await page.getByTestId("connection-lost").waitFor();
    const again = page.getByRole("button", { name: "重新准备环境" });
    await again.click();
    await expect
      .poll(() => error.innerText().catch(() => ""), { timeout: 20000 })
      .toBe("连接不到 Vantrel，请确认程序仍在运行后点击“重新准备环境”重试。");
    expect(await again.isEnabled()).toBe(true);
  }, 120000);
});
