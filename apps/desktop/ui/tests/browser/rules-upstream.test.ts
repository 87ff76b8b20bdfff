// The upstream proxy panel's account and its failures, through a SOCKS5
// upstream on loopback that asks for a user name and password.
import { spawn } from "node:child_process";
import type { ChildProcess } from "node:child_process";

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, freePort, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { curlThrough, Origin, recordLoopback } from "./traffic";

const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];

let vantrel: Vantrel;
let origin: Origin;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let problems: PageProblems;

function toast(text: string): Locator {
  return page.locator("[data-sonner-toast]", { hasText: text }).first();
}

async function openRules(section: string): Promise<void> {
  ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
  await page.getByRole("banner").getByRole("button", { name: "Rules", exact: true }).click();
  const dialog = page.getByTestId("rules-dialog");
  await dialog.waitFor();
  await dialog.getByRole("navigation").getByRole("button", { name: section, exact: true }).click();
}

beforeAll(async () => {
  vantrel = await Vantrel.start({ enabled: true });
  await recordLoopback(vantrel);
  origin = await Origin.start();
  browser = await launchBrowser();
  context = await browser.newContext();
});

beforeEach(async () => {
  await vantrel.ok("update_upstream", { downstreamConfig: null });
});

afterAll(async () => {
  await browser?.close();
  await vantrel?.dispose();
  await origin?.stop();
});

afterEach(async () => {
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
  await page?.close();
});

describe("the upstream proxy's account", () => {
  let socks: ChildProcess | null = null;
  afterEach(() => {
    socks?.kill();
    socks = null;
  });

  test("user name and password are saved as a pair and the upstream receives them; a half pair says so and sends nothing", async () => {
    const socksPort = await freePort();
    socks = spawn("microsocks", ["-i", "127.0.0.1", "-p", String(socksPort), "-u", "vuser", "-P", "vpass"], {
      stdio: "ignore",
    });
    await new Promise((r) => setTimeout(r, 300));
    type Config = {
      downstream_proxy?: { port: number; auth: { username: string; password: string } | null } | null;
    };
    const stored = async () => (await vantrel.ok<Config>("get_config")).downstream_proxy;

    await openRules("外部代理规则");
    const panel = page.getByTestId("downstream-panel");
    await panel.getByRole("switch", { name: "启用外部代理", exact: true }).click();
    await toast("已开启外部代理").waitFor();
    await panel.getByRole("tab", { name: "SOCKS5" }).click();
    await eventually(async () => (await stored())?.port === 7890, "the SOCKS5 kind stored");

    // The port saved with Enter goes once.
    await page.evaluate(() => {
      const w = window as unknown as { upstreamSends: number };
      w.upstreamSends = 0;
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        if (typeof data === "string" && data.includes('"update_upstream"')) w.upstreamSends += 1;
        return send.call(this, data);
      };
    });
    const port = panel.getByPlaceholder("7890");
    await port.fill(String(socksPort));
    await port.press("Enter");
    await toast("外部代理端口已更新").waitFor();
    await new Promise((r) => setTimeout(r, 500));
    expect(await page.evaluate(() => (window as unknown as { upstreamSends: number }).upstreamSends)).toBe(1);
    expect(await page.locator("[data-sonner-toast]", { hasText: "外部代理端口已更新" }).count()).toBe(1);
    await eventually(async () => (await stored())?.port === socksPort, "the port stored");

    // Without the account the upstream turns the proxy away.
    const refused = await curlThrough(vantrel.proxyPort, origin.url("/through-socks")).catch(() => ({ status: 0 }));
    expect(refused.status).not.toBe(200);

    const user = panel.getByLabel("用户名（可选）");
    const password = panel.getByLabel("密码（可选）");
    await user.fill("vuser");
    await user.press("Tab");
    // Moving on to the password keeps it open for typing.
    expect(await password.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type("vpass");
    await page.keyboard.press("Tab");
    await eventually(
      async () => (await stored())?.auth?.password === "vpass" && (await stored())?.auth?.username === "vuser",
      "the pair stored",
    );
    const seen = origin.requests.length;
    const through = await curlThrough(vantrel.proxyPort, origin.url("/through-socks"));
    expect(through.status).toBe(200);
    expect(origin.requests.slice(seen).some((r) => r.url === "/through-socks")).toBe(true);

    // Half a pair is not sent: the stored one stays and goes on working.
    await password.fill("");
    await password.press("Tab");
    await panel.getByText("用户名和密码需同时填写", { exact: false }).waitFor();
    await new Promise((r) => setTimeout(r, 300));
    expect((await stored())?.auth).toEqual({ username: "vuser", password: "vpass" });
    expect((await curlThrough(vantrel.proxyPort, origin.url("/through-socks"))).status).toBe(200);
  });

  test("a refused save says so in the screen's words, with the backend's text as detail", async () => {
    await openRules("外部代理规则");
    const panel = page.getByTestId("downstream-panel");
    await panel.getByRole("switch", { name: "启用外部代理", exact: true }).click();
    await toast("已开启外部代理").waitFor();
    const host = panel.getByPlaceholder("127.0.0.1");
    await host.fill("   ");
    await host.press("Tab");
    const shown = page.locator("[data-sonner-toast][data-type='error']").first();
    await shown.waitFor();
    expect(await shown.locator("[data-title]").textContent()).toBe("保存外部代理设置失败");
    expect(await shown.locator("[data-description]").textContent()).toContain("host cannot be empty");
    // The form shows what is stored again.
    await expect.poll(() => host.inputValue()).toBe("127.0.0.1");
  });
});
