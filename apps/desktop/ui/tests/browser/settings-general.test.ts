// The settings window's General and Advanced tabs against the real program:
// the port, the root certificate, the update panel and the body capture, what
// a user types there and what the backend and the settings file make of it;
// and a new port that moves the listener.
import { execFile } from "node:child_process";
import { readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import type { Server } from "node:http";
import { connect, createServer as createNetServer } from "node:net";
import { promisify } from "node:util";

import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";

import { eventually, freePort, VANTREL_BINARY } from "./harness";
import {
  browser,
  configuredPort,
  expectClean,
  openPage,
  openSettings,
  preferences,
  proxySettings,
  startSettingsProgram,
  STORED,
  toasts,
  vantrel,
} from "./settings-harness";

const run = promisify(execFile);

// The port a toast says the proxy took instead of `held`.
async function portTakenInstead(page: Page, held: number): Promise<number> {
  return eventually(async () => {
    const text = await toasts(page, `端口 ${held} 已被其他程序占用`).first().textContent({ timeout: 200 });
    const port = /代理改用端口 (\d+)$/.exec(text ?? "")?.[1];
    return port ? Number(port) : null;
  }, "the toast naming the port the proxy got");
}

let origin: Server;
let originPort = 0;

startSettingsProgram();

beforeAll(async () => {
  origin = createServer((_req, res) => {
    res.writeHead(200, { "Content-Type": "text/plain" });
    res.end("origin says hello");
  });
  await new Promise<void>((resolve) => origin.listen(0, "127.0.0.1", resolve));
  const address = origin.address();
  originPort = typeof address === "object" && address ? address.port : 0;
});

afterAll(async () => {
  await new Promise<void>((resolve) => (origin ? origin.close(() => resolve()) : resolve()));
});

function tcpConnects(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

describe("the General tab", () => {
  test("a port of 0, 70000 or letters is refused with its text; the port shown and the settings stay", async () => {
    const context = await browser.newContext();
    const settings = await openSettings(context);
    const { page } = settings;
    const port = await configuredPort();
    const input = page.getByLabel("代理端口");
    await expect.poll(() => input.inputValue()).toBe(String(port));
    const before = readFileSync(vantrel.settingsDocument, "utf8");
    const modified = statSync(vantrel.settingsDocument).mtimeMs;

    // The configured port itself: nothing to do.
    await input.fill(String(port));
    await input.press("Enter");

    const cases: [string, string][] = [
      ["0", "端口号需在 1 到 65535 之间"],
      ["70000", "端口号需在 1 到 65535 之间"],
      // The number input takes no letters: it is left empty.
      ["abc", "请输入代理端口"],
    ];
    for (const [index, [typed, text]] of cases.entries()) {
      const shown = await toasts(page, text).count();
      await input.fill("");
      await input.pressSequentially(typed);
      // Enter for one, leaving the input for the others.
      if (index === 0) await input.press("Enter");
      else await input.blur();
      await expect.poll(() => toasts(page, text).count()).toBe(shown + 1);
      await expect.poll(() => input.inputValue()).toBe(String(port));
    }

    expect(settings.sent).not.toContain("update_config");
    expect(settings.sent).not.toContain("restart_proxy");
    expect(await toasts(page, "代理端口已更新为").count()).toBe(0);
    expect(readFileSync(vantrel.settingsDocument, "utf8")).toBe(before);
    expect(statSync(vantrel.settingsDocument).mtimeMs).toBe(modified);
    expect(await configuredPort()).toBe(port);
    expect(await tcpConnects(port)).toBe(true);
    expectClean(settings);
    await context.close();
  });

  test("the port is read again when the window gains the focus", async () => {
    const context = await browser.newContext();
    const settings = await openSettings(context);
    const input = settings.page.getByLabel("代理端口");
    const port = await configuredPort();
    await expect.poll(() => input.inputValue()).toBe(String(port));
    const config = await vantrel.ok<Record<string, unknown>>("get_config");
    const elsewhere = await freePort();
    // Another window changed the configuration (saved, listener not moved yet).
    await vantrel.ok("update_config", { config: { ...config, port: elsewhere } });
    try {
      await settings.page.evaluate(() => window.dispatchEvent(new FocusEvent("focus")));
      await expect.poll(() => input.inputValue()).toBe(String(elsewhere));
    } finally {
      await vantrel.ok("update_config", { config });
    }
    expectClean(settings);
    await context.close();
  });

  test("the root certificate card shows the status, installs the root and names its real file", async () => {
    const context = await browser.newContext();
    const settings = await openSettings(context);
    const { page } = settings;
    const card = page.getByTestId("certificate-card");
    await card.getByText("Vantrel Root CA").waitFor();
    await card.getByTestId("certificate-status").getByText("未安装").waitFor();

    await card.getByRole("button", { name: "更多" }).click();
    const details = card.getByTestId("certificate-details");
    await details.getByText("如何安装和信任根证书？").waitFor();
    await details.getByText('1. 点击下方的"安装根证书"按钮获取证书路径').waitFor();
    await details.getByText("3. 重新启动浏览器使更改生效").waitFor();
    const rootFile = `${vantrel.dataDir}/certs/root_ca.crt`;
    await details.getByText(`sudo cp ${rootFile} /usr/local/share/ca-certificates/vantrel-root-ca.crt`).waitFor();
    await details.getByText("sudo update-ca-certificates").waitFor();
    await details.getByRole("button", { name: "打开证书管理器" }).click();
    await toasts(page, `证书路径: ${rootFile}`).waitFor();
    await expect.poll(() => details.getByText("~/.vantrel/root-ca.crt").count()).toBe(0);

    await card.getByRole("button", { name: "安装根证书" }).click();
    await toasts(page, "根证书已安装").waitFor();
    await card.getByTestId("certificate-status").getByText("已信任").waitFor();
    expect(await card.getByRole("button", { name: "安装根证书" }).count()).toBe(0);
    const status = await vantrel.ok<{ installed: boolean; trusted: boolean }>("check_root_ca_status", {
      keychainLevel: null,
    });
    expect(status).toMatchObject({ installed: true, trusted: true });
    // Trusted: the help box goes, the button stays.
    expect(await details.getByText("如何安装和信任根证书？").count()).toBe(0);
    await card.getByRole("button", { name: "刷新状态" }).click();
    await card.getByRole("button", { name: "刷新状态" }).waitFor();
    await card.getByRole("button", { name: "收起" }).click();
    await details.waitFor({ state: "detached" });
    expectClean(settings);
    await context.close();
  });

  test("the update panel shows the version and reports that no update service exists", async () => {
    const context = await browser.newContext();
    const settings = await openSettings(context);
    const { page } = settings;
    const panel = page.getByTestId("update-checker");
    await panel.getByText("版本更新").waitFor();
    await expect.poll(() => panel.getByTestId("current-version").textContent()).toMatch(/^当前版本: v\d+\.\d+\.\d+/);
    // One version, the build's: the command line says the same.
    const { stdout: version } = await run(VANTREL_BINARY, ["--version"]);
    expect(await panel.getByTestId("current-version").textContent()).toBe(
      `当前版本: v${version.trim().replace(/^vantrel /, "")}`,
    );
    await panel.getByRole("button", { name: "检查更新" }).click();
    await toasts(page, "检查更新失败: No update service is configured for this build").waitFor();
    await expect.poll(() => panel.getByRole("button", { name: "检查更新" }).isEnabled()).toBe(true);
    expect(await page.getByTestId("update-found").count()).toBe(0);
    expect(await toasts(page, "发现新版本").count()).toBe(0);
    expect(await toasts(page, "当前已是最新版本").count()).toBe(0);
    expectClean(settings);
    await context.close();
  });
});

describe("the Advanced tab", () => {
  test("declining the full-body warning sends nothing; accepting saves it", async () => {
    const context = await browser.newContext();
    const settings = await openSettings(context);
    const { page } = settings;
    await page.getByRole("tab", { name: "Advanced" }).click();
    const full = page.getByRole("switch", { name: "强制捕获完整 Body（高磁盘占用）" });
    await full.waitFor();
    const before = readFileSync(vantrel.settingsDocument, "utf8");

    await full.click();
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText("警告").waitFor();
    await dialog
      .getByText("在大文件下载场景下，这可能会导致磁盘占用快速增长、性能下降或捕获敏感内容。", { exact: false })
      .waitFor();
    await dialog.getByRole("button", { name: "取消" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await full.getAttribute("aria-checked")).toBe("false");
    // A later call to be sure the page had its chance to send one.
    const exit = page.getByRole("switch", { name: "Skip exit confirmation" });
    await expect.poll(() => exit.isEnabled()).toBe(true);
    await exit.click();
    await eventually(async () => preferences()["behavior.skipExitConfirm"] === true, "the exit setting saved");
    expect(settings.sent).not.toContain("update_config");
    expect(readFileSync(vantrel.settingsDocument, "utf8")).toBe(before);

    await full.click();
    await dialog.getByRole("button", { name: "启用" }).click();
    await toasts(page, "Body 捕获策略已保存").waitFor();
    await expect.poll(() => full.getAttribute("aria-checked")).toBe("true");
    expect(proxySettings().capture_full_body_enabled).toBe(true);
    // Turning it off asks nothing.
    await full.click();
    await expect.poll(() => proxySettings().capture_full_body_enabled, STORED).toBe(false);
    expect(await page.getByRole("alertdialog").count()).toBe(0);

    await exit.click();
    await eventually(async () => preferences()["behavior.skipExitConfirm"] === false, "the exit setting saved");
    expectClean(settings);
    await context.close();
  });

  test("a threshold of 0.5 MB is saved as 524288 bytes; 0 is refused and the input returns", async () => {
    const context = await browser.newContext();
    const settings = await openSettings(context);
    const { page } = settings;
    await page.getByRole("tab", { name: "Advanced" }).click();
    await page.getByText("阈值单位为 MB,配置会持久化到代理配置文件。").waitFor();
    const request = page.getByLabel("请求 Body 最大捕获大小 (MB)");
    const response = page.getByLabel("响应 Body 最大捕获大小 (MB)");
    await expect.poll(() => request.inputValue()).toBe("10");
    expect(await response.inputValue()).toBe("10");

    await request.fill("0.5");
    await request.press("Enter");
    await toasts(page, "Body 捕获策略已保存").waitFor();
    await expect.poll(() => proxySettings().request_body_threshold_bytes, STORED).toBe(524288);
    expect(proxySettings().response_body_threshold_bytes).toBe(10485760);
    await expect.poll(() => request.inputValue()).toBe("0.5");

    const saves = settings.sent.filter((cmd) => cmd === "update_config").length;
    await request.fill("0");
    await request.blur();
    await toasts(page, "阈值必须是大于 0 的数字(单位 MB)").waitFor();
    await expect.poll(() => request.inputValue()).toBe("0.5");
    expect(await response.inputValue()).toBe("10");
    expect(settings.sent.filter((cmd) => cmd === "update_config").length).toBe(saves);
    expect(proxySettings().request_body_threshold_bytes).toBe(524288);
    expect(proxySettings().response_body_threshold_bytes).toBe(10485760);

    await request.fill("10");
    await request.press("Enter");
    await expect.poll(() => proxySettings().request_body_threshold_bytes, STORED).toBe(10485760);
    expectClean(settings);
    await context.close();
  });
});

describe("the port and a restart", () => {
  test("a port another program holds: the settings say which port the proxy got instead, and why", async () => {
    const context = await browser.newContext();
    const settings = await openSettings(context);
    const { page } = settings;
    const oldPort = await configuredPort();
    const input = page.getByLabel("代理端口");
    await expect.poll(() => input.inputValue()).toBe(String(oldPort));
    const held = await freePort();
    const holder = createNetServer((socket) => socket.destroy());
    await new Promise<void>((resolve) => holder.listen(held, "127.0.0.1", () => resolve()));
    try {
      await input.fill(String(held));
      await input.press("Enter");
      const got = await portTakenInstead(page, held);
      expect(got).not.toBe(held);
      expect(await configuredPort()).toBe(got);
      expect(await toasts(page, `代理端口已更新为 ${held}`).count()).toBe(0);
      await expect.poll(() => input.inputValue()).toBe(String(got));
      expect(proxySettings().proxy_port).toBe(got);
      expect(await tcpConnects(got)).toBe(true);
    } finally {
      await new Promise<void>((resolve) => holder.close(() => resolve()));
    }
    expectClean(settings);
    await context.close();
  });

  test("a valid new port moves the listener, the settings say so, and another window hears of it", async () => {
    const context = await browser.newContext();
    const other = await openPage(context, "main", "/");
    await other.page.locator(".toolbar").waitFor();
    // The other window listens to the configuration announcements.
    await other.page.evaluate(async (token) => {
      const heard: unknown[] = [];
      (window as unknown as { __heard: unknown[] }).__heard = heard;
      const socket = new WebSocket(`ws://${location.host}/ipc`);
      await new Promise((resolve) => {
        socket.onopen = resolve;
      });
      socket.send(JSON.stringify({ token, window: "main" }));
      await new Promise<void>((resolve) => {
        socket.onmessage = (event: MessageEvent<string>) => {
          const message = JSON.parse(event.data) as { id?: number; channel?: number; message?: { payload?: unknown } };
          if (message.id === 1) resolve();
          if (message.channel === 7001) heard.push(message.message?.payload);
        };
        socket.send(
          JSON.stringify({
            id: 1,
            cmd: "plugin:event|listen",
            args: { event: "proxy-config-updated", handler: "__CHANNEL__:7001" },
          }),
        );
      });
    }, vantrel.token);

    const settings = await openSettings(context);
    const { page } = settings;
    const oldPort = await configuredPort();
    const input = page.getByLabel("代理端口");
    await expect.poll(() => input.inputValue()).toBe(String(oldPort));
    const newPort = await freePort();
    await input.fill(String(newPort));
    await input.press("Enter");
    await toasts(page, `代理端口已更新为 ${newPort}`).waitFor();
    await expect.poll(() => input.inputValue()).toBe(String(newPort));
    const order = settings.sent.filter((cmd) => cmd === "update_config" || cmd === "restart_proxy");
    expect(order).toEqual(["update_config", "restart_proxy"]);

    expect(proxySettings().proxy_port).toBe(newPort);
    expect(await configuredPort()).toBe(newPort);
    expect(await tcpConnects(newPort)).toBe(true);
    expect(await tcpConnects(oldPort)).toBe(false);
    const { stdout } = await run(
      "curl",
      ["-sS", "--max-time", "5", "-x", `http://127.0.0.1:${newPort}`, `http://127.0.0.1:${originPort}/`],
      {
        env: { PATH: process.env.PATH ?? "/usr/bin:/bin" },
      },
    );
    expect(stdout).toBe("origin says hello");

    const heard = await eventually(async () => {
      const got = await other.page.evaluate(() => (window as unknown as { __heard: { port?: number }[] }).__heard);
      return got.length > 0 ? got : null;
    }, "proxy-config-updated in the other window");
    expect(heard[0]).toMatchObject({ port: newPort });
    expectClean(settings, other);
    await context.close();
  });
});
