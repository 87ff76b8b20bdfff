// The root certificate download dialog against the real program: the address
// on the port the proxy listens on, the fingerprint of its root, the LAN
// choices, and a LAN address that is gone.
import { execFile } from "node:child_process";
import { X509Certificate } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";

import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";

import { launchBrowser, Vantrel, watchPage } from "./harness";
import type { PageProblems } from "./harness";

let vantrel: Vantrel;
let browser: Browser;
let context: BrowserContext;
const pages: PageProblems[] = [];

beforeAll(async () => {
  vantrel = await Vantrel.start({ enabled: true });
  browser = await launchBrowser();
  context = await browser.newContext({ permissions: ["clipboard-read", "clipboard-write"] });
});

afterAll(async () => {
  await browser?.close();
  await vantrel?.dispose();
});

afterEach(() => {
  for (const problems of pages.splice(0)) {
    expect(problems.violations).toEqual([]);
    expect(problems.errors).toEqual([]);
  }
});

type Interfaces = { ok: unknown } | { err: string } | null;

interface Fakes {
  // The network addresses' answer; the real one when null.
  interfaces?: () => Interfaces;
  // The listen host the configuration reports, without moving the listener.
  listenHost?: string;
}

// When each window's listener of the shell's app actions is in place: an
// action sent before it is not heard.
const hearsAppActions = new WeakMap<Page, Promise<void>>();

// The main window, with some of the backend's answers replaced on the way.
async function mainWindow(fakes: Fakes = {}): Promise<Page> {
  const page = await context.newPage();
  let heard = () => {};
  hearsAppActions.set(page, new Promise((resolve) => (heard = resolve)));
  await page.routeWebSocket(/\/ipc$/, (ws) => {
    const server = ws.connectToServer();
    const configCalls = new Set<number>();
    let listenCall: number | undefined;
    ws.onMessage((message) => {
      if (typeof message === "string") {
        const call = JSON.parse(message) as { id?: number; cmd?: string; args?: { event?: string } };
        if (call.cmd === "plugin:event|listen" && call.args?.event === "app-action") listenCall = call.id;
        const answer = call.cmd === "get_network_interfaces" && fakes.interfaces ? fakes.interfaces() : null;
        if (answer) {
          ws.send(JSON.stringify({ id: call.id, ...answer }));
          return;
        }
        if (call.cmd === "get_config" && typeof call.id === "number") configCalls.add(call.id);
      }
      server.send(message);
    });
    server.onMessage((message) => {
      if (typeof message === "string") {
        const reply = JSON.parse(message) as { id?: number; ok?: { host?: string } };
        if (listenCall !== undefined && reply.id === listenCall) heard();
        if (fakes.listenHost && typeof reply.id === "number" && configCalls.delete(reply.id) && reply.ok) {
          ws.send(JSON.stringify({ ...reply, ok: { ...reply.ok, host: fakes.listenHost } }));
          return;
        }
      }
      ws.send(message);
    });
  });
  const problems: PageProblems = { violations: [], errors: [] };
  await watchPage(page, problems);
  pages.push(problems);
  await page.goto(vantrel.pageUrl("main", "/"));
  await page.locator(".toolbar").waitFor();
  return page;
}

async function openDialog(page: Page) {
  await hearsAppActions.get(page);
  await vantrel.ok("plugin:event|emit", { event: "app-action", payload: { id: "open-root-ca-download" } });
  const dialog = page.getByTestId("root-ca-dialog");
  await dialog.waitFor();
  return dialog;
}

function curlText(url: string): Promise<string> {
  return new Promise((resolve) => {
    execFile(
      "curl",
      ["-s", "--max-time", "5", "--noproxy", "*", url],
      { env: { PATH: process.env.PATH } },
      (_error, stdout) => resolve(stdout),
    );
  });
}

describe("the root certificate download dialog", () => {
  test("listening on loopback: the local address on the proxy's port, with the root's fingerprint; LAN choices disabled", async () => {
    const page = await mainWindow();
    const dialog = await openDialog(page);
    const port = vantrel.proxyPort;
    const address = `http://127.0.0.1:${port}/ssl`;
    await dialog.getByRole("heading", { name: `Download RootCA 127.0.0.1:${port}` }).waitFor();
    await dialog.getByText("扫描二维码或访问下载链接安装根证书，以启用HTTPS抓包功能。").waitFor();
    expect(await dialog.getByTestId("root-ca-address").innerText()).toBe(address);
    await dialog.getByTestId("root-ca-qr").waitFor();
    expect(await dialog.getByTestId("root-ca-note").innerText()).toBe(
      "当前未开启局域网监听（0.0.0.0），局域网地址仅展示不可用。",
    );

    // The address serves this program's root, whose digest the dialog shows.
    const served = await curlText(address);
    expect(served).toContain("-----BEGIN CERTIFICATE-----");
    const root = new X509Certificate(readFileSync(join(vantrel.dataDir, "certs/root_ca.crt")));
    expect(new X509Certificate(served).fingerprint256).toBe(root.fingerprint256);
    expect(await dialog.getByTestId("root-ca-fingerprint").innerText()).toBe(
      `证书 SHA-256 指纹：${root.fingerprint256}`,
    );

    const lan = (
      await vantrel.ok<{ ip: string; ip_type: string; is_loopback: boolean }[]>("get_network_interfaces")
    ).filter((entry) => entry.ip_type === "IPv4" && !entry.is_loopback && !entry.ip.startsWith("127."));
    await dialog.getByRole("combobox", { name: "选择网络地址" }).click();
    await page.getByRole("option", { name: "本地地址 (127.0.0.1) - 仅本机访问" }).waitFor();
    for (const entry of lan) {
      const option = page.getByRole("option", { name: `局域网地址 (${entry.ip}) - 局域网设备可访问` });
      expect(await option.getAttribute("aria-disabled")).toBe("true");
    }
    await page.keyboard.press("Escape");

    await dialog.getByRole("button", { name: "复制链接" }).click();
    await dialog.getByRole("button", { name: "已复制" }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(address);

    await dialog.getByRole("button", { name: "关闭" }).first().click();
    await dialog.waitFor({ state: "detached" });
    await page.close();
  });

  test("listening on all interfaces it opens on the first LAN address; one that is gone leaves the local one", async () => {
    let interfaces: Interfaces = {
      ok: [
        { name: "lo", ip: "127.0.0.1", ip_type: "IPv4", is_loopback: true, is_link_local: false },
        { name: "wlan0", ip: "10.255.0.7", ip_type: "IPv4", is_loopback: false, is_link_local: false },
        { name: "eth1", ip: "10.255.0.8", ip_type: "IPv4", is_loopback: false, is_link_local: false },
      ],
    };
    // The configuration says "0.0.0.0" while the listener stays on loopback.
    const page = await mainWindow({ interfaces: () => interfaces, listenHost: "0.0.0.0" });
    const port = vantrel.proxyPort;

    let dialog = await openDialog(page);
    await dialog.getByRole("heading", { name: `Download RootCA 10.255.0.7:${port}` }).waitFor();
    expect(await dialog.getByTestId("root-ca-address").innerText()).toBe(`http://10.255.0.7:${port}/ssl`);
    expect(await dialog.getByTestId("root-ca-note").innerText()).toBe(
      "使用局域网地址可以让同一网络下的其他设备（如手机）扫码下载证书。",
    );
    await dialog.getByRole("combobox", { name: "选择网络地址" }).click();
    await page.getByRole("option", { name: "局域网地址 (10.255.0.8) - 局域网设备可访问" }).click();
    await dialog.getByRole("heading", { name: `Download RootCA 10.255.0.8:${port}` }).waitFor();
    await dialog.getByRole("button", { name: "关闭" }).first().click();
    await dialog.waitFor({ state: "detached" });

    // The network went away: the address list cannot be read any more.
    interfaces = { err: "network is unreachable" };
    dialog = await openDialog(page);
    await dialog.getByRole("heading", { name: `Download RootCA 127.0.0.1:${port}` }).waitFor();
    expect(await dialog.getByTestId("root-ca-address").innerText()).toBe(`http://127.0.0.1:${port}/ssl`);
    await dialog.getByRole("combobox", { name: "选择网络地址" }).click();
    expect(await page.getByRole("option").allInnerTexts()).toEqual(["本地地址 (127.0.0.1) - 仅本机访问"]);
    await page.keyboard.press("Escape");
    await page.close();
  });

  test("the toolbar's address popover opens it with 显示证书下载二维码", async () => {
    const page = await mainWindow();
    const port = vantrel.proxyPort;
    await page.locator(".toolbar-address").click();
    await page.getByRole("button", { name: "显示证书下载二维码" }).click();
    const dialog = page.getByTestId("root-ca-dialog");
    await dialog.getByRole("heading", { name: `Download RootCA 127.0.0.1:${port}` }).waitFor();
    expect(await dialog.getByTestId("root-ca-address").innerText()).toBe(`http://127.0.0.1:${port}/ssl`);
    // The popover gave way to the dialog.
    expect(await page.getByRole("button", { name: "显示证书下载二维码" }).count()).toBe(0);
    await dialog.getByRole("button", { name: "关闭" }).first().click();
    await dialog.waitFor({ state: "detached" });
    await page.close();
  });
});
