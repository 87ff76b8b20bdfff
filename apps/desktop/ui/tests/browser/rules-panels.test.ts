import { createServer, request as httpRequest } from "node:http";
import type { Server } from "node:http";
import { connect } from "node:net";
import type { AddressInfo } from "node:net";

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { curlThrough, Origin, recordLoopback } from "./traffic";

const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];

// A small HTTP proxy on loopback standing in for the upstream proxy: it
// notes every request and tunnel it carries and passes them on.
class UpstreamProxy {
  readonly seen: string[] = [];
  port = 0;
  private server: Server | null = null;

  static async start(): Promise<UpstreamProxy> {
    const proxy = new UpstreamProxy();
    proxy.server = createServer((req, res) => {
      proxy.seen.push(`${req.method} ${req.url}`);
      const target = new URL(req.url ?? "/");
      const forwarded = httpRequest(
        {
          host: target.hostname,
          port: target.port,
          path: target.pathname + target.search,
          method: req.method,
          headers: req.headers,
        },
        (answer) => {
          res.writeHead(answer.statusCode ?? 502, answer.headers);
          answer.pipe(res);
        },
      );
      forwarded.on("error", () => res.writeHead(502).end());
      req.pipe(forwarded);
    });
    proxy.server.on("connect", (req, socket, head) => {
      proxy.seen.push(`CONNECT ${req.url}`);
      const [host, port] = (req.url ?? "").split(":");
      const out = connect(Number(port), host ?? "127.0.0.1", () => {
        socket.write("HTTP/1.1 200 Connection Established\r\n\r\n");
        out.write(head);
        out.pipe(socket);
        socket.pipe(out);
      });
      out.on("error", () => socket.destroy());
      socket.on("error", () => out.destroy());
    });
    await new Promise<void>((resolve) => proxy.server?.listen(0, "127.0.0.1", resolve));
    proxy.port = (proxy.server.address() as AddressInfo).port;
    return proxy;
  }

  async stop(): Promise<void> {
    this.server?.closeAllConnections();
    await new Promise<void>((resolve) => (this.server ? this.server.close(() => resolve()) : resolve()));
  }
}

interface Pattern {
  Exact?: string;
  Wildcard?: string;
  WildcardSuffix?: string;
}
interface BypassStore {
  mode: string;
  whitelistGroups: { id: string; name: string; entries: { pattern: Pattern; enabled: boolean }[] }[];
  blacklistGroups: { id: string; name: string; entries: { pattern: Pattern; enabled: boolean }[] }[];
}

let vantrel: Vantrel;
let origin: Origin;
let upstream: UpstreamProxy;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let problems: PageProblems;
let initialBypass: unknown;

function toast(text: string | RegExp): Locator {
  return page.locator("[data-sonner-toast]", { hasText: text }).first();
}

async function openRules(section: string): Promise<void> {
  ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
  await page.getByRole("banner").getByRole("button", { name: "Rules", exact: true }).click();
  const dialog = page.getByTestId("rules-dialog");
  await dialog.waitFor();
  await dialog.getByRole("navigation").getByRole("button", { name: section, exact: true }).click();
}

const bypassStore = () => vantrel.ok<BypassStore>("get_bypass_rules_store");

beforeAll(async () => {
  vantrel = await Vantrel.start({ enabled: true });
  await recordLoopback(vantrel);
  initialBypass = await vantrel.ok("get_bypass_rules_store");
  origin = await Origin.start();
  upstream = await UpstreamProxy.start();
  browser = await launchBrowser();
  context = await browser.newContext();
  // A rule the bypass list can be seen to skip: it refuses one path.
  await vantrel.ok("update_forward_rules_config", {
    rules: [
      {
        id: "refuse",
        description: "refuse",
        enabled: true,
        match: { domains: [{ type: "exact", value: "127.0.0.1" }], path: { type: "exact", value: "/refused" } },
        actions: [{ type: "reject", status: 403 }],
      },
    ],
  });
});

beforeEach(async () => {
  await vantrel.ok("update_bypass_rules_store", { bypassStore: initialBypass });
  await vantrel.ok("update_upstream", { downstreamConfig: null });
});

afterAll(async () => {
  await browser?.close();
  await vantrel?.dispose();
  await origin?.stop();
  await upstream?.stop();
});

afterEach(async () => {
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
  await page?.close();
});

describe("the bypass panel", () => {
  test("a host typed as a URL is saved as its host and the proxy stops applying rules to it; the switch comes back to its mode", async () => {
    expect((await curlThrough(vantrel.proxyPort, origin.url("/refused"))).status).toBe(403);
    await openRules("Bypass 规则");
    const panel = page.getByTestId("bypass-panel");
    await panel.getByText("绕行模式").first().waitFor();

    await panel.getByRole("button", { name: "+ 新增分组" }).click();
    const name = panel.getByRole("textbox", { name: "分组名称" });
    await name.fill("测试分组");
    await name.press("Enter");
    await panel.getByRole("button", { name: "添加域名" }).click();
    await page.keyboard.type("HTTP://127.0.0.1:8080/some/path?q=1");
    await panel.getByRole("button", { name: "保存设置" }).click();

    const saved = await eventually(
      async () => (await bypassStore()).blacklistGroups.find((g) => g.name === "测试分组"),
      "the new group stored",
    );
    expect(saved.entries).toEqual([{ pattern: { Exact: "127.0.0.1" }, enabled: true }]);
    expect((await curlThrough(vantrel.proxyPort, origin.url("/refused"))).status).toBe(200);
    await expect.poll(async () => panel.getByRole("button", { name: "保存设置" }).isDisabled()).toBe(true);

    await panel.getByRole("switch", { name: "启用代理绕过规则" }).click();
    await eventually(async () => (await bypassStore()).mode === "Disabled", "bypass switched off");
    expect((await curlThrough(vantrel.proxyPort, origin.url("/refused"))).status).toBe(403);
    await panel.getByRole("switch", { name: "启用代理绕过规则" }).click();
    await eventually(async () => (await bypassStore()).mode === "Blacklist", "bypass back in its mode");
  });

  test("looking at the other mode's tab changes nothing until it is saved; Escape in a group's name cancels the rename only", async () => {
    expect((await curlThrough(vantrel.proxyPort, origin.url("/refused"))).status).toBe(403);
    await openRules("Bypass 规则");
    const panel = page.getByTestId("bypass-panel");
    await panel.getByText("当前共").waitFor();
    await panel.getByRole("tab", { name: "放行模式" }).click();
    await expect.poll(() => panel.getByRole("button", { name: "保存设置" }).isEnabled()).toBe(true);
    // Time for a save to land, had the tab sent one.
    await new Promise((r) => setTimeout(r, 500));
    expect((await bypassStore()).mode).toBe("Blacklist");
    expect(await panel.getByTestId("bypass-live-mode").textContent()).toBe("绕行模式");
    expect((await curlThrough(vantrel.proxyPort, origin.url("/refused"))).status).toBe(403);

    await panel.getByRole("tab", { name: "绕行模式" }).click();
    await panel.getByRole("button", { name: "+ 新增分组" }).click();
    const name = panel.getByRole("textbox", { name: "分组名称" });
    await name.fill("不要的名字");
    await name.press("Escape");
    await name.waitFor({ state: "detached" });
    expect(await page.getByTestId("rules-dialog").isVisible()).toBe(true);
    await panel.getByTestId("bypass-group").filter({ hasText: "新分组" }).waitFor();
    expect(await panel.getByText("不要的名字").count()).toBe(0);

    await panel.getByRole("tab", { name: "放行模式" }).click();
    await panel.getByRole("button", { name: "保存设置" }).click();
    await eventually(async () => (await bypassStore()).mode === "Whitelist", "the chosen mode saved");
    // The badge follows once the save's answer is back, just after the store has it.
    await expect.poll(() => panel.getByTestId("bypass-live-mode").textContent()).toBe("放行模式");

    // With nothing left to cancel, Escape closes the dialog.
    await page.locator("body").click({ position: { x: 2, y: 2 } });
    await page.keyboard.press("Escape");
    await page.getByTestId("rules-dialog").waitFor({ state: "detached" });
  });

  test("a refused save says so in the panel's words, with the backend's text after them", async () => {
    const before = await bypassStore();
    await openRules("Bypass 规则");
    const panel = page.getByTestId("bypass-panel");
    await panel.getByText("当前共").waitFor();
    // The backend is sent a store it cannot read.
    await page.evaluate(() => {
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        if (typeof data === "string" && data.includes("update_bypass_rules_store")) {
          const parsed = JSON.parse(data) as { args?: { bypassStore?: unknown } };
          if (parsed.args) parsed.args.bypassStore = 42;
          return send.call(this, JSON.stringify(parsed));
        }
        return send.call(this, data);
      };
    });
    await panel.getByRole("switch", { name: "启用代理绕过规则" }).click();
    const footer = panel.getByTestId("bypass-footer");
    await expect.poll(() => footer.textContent()).toMatch(/^保存失败，请稍后重试。（.+）$/);
    expect(await bypassStore()).toEqual(before);
    expect((await curlThrough(vantrel.proxyPort, origin.url("/refused"))).status).toBe(403);
  });

  test("a session's host goes to the bypass lists from the row menu", async () => {
    await curlThrough(vantrel.proxyPort, origin.url("/from-row"));
    ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
    const row = page
      .locator('[role="row"][data-session-id]')
      .filter({ hasText: origin.url("/from-row") })
      .first();
    const choose = async (mode: string) => {
      await row.locator('[role="gridcell"]').first().click({ button: "right" });
      await page.getByRole("menuitem", { name: "添加域名到Bypass列表", exact: true }).click();
      await page.getByRole("menuitem", { name: mode, exact: true }).click();
    };

    await choose("绕行模式");
    await toast("已添加到黑名单").waitFor();
    let store = await bypassStore();
    expect(store.mode).toBe("Blacklist");
    expect(store.blacklistGroups.find((g) => g.id === "custom")?.entries).toEqual([
      { pattern: { Exact: "127.0.0.1" }, enabled: true },
    ]);

    await choose("绕行模式");
    await toast("域名已存在，Bypass 模式切换为黑名单").waitFor();
    await choose("放行模式");
    await toast("已添加到白名单").waitFor();
    store = await bypassStore();
    expect(store.mode).toBe("Whitelist");
    expect(store.whitelistGroups.find((g) => g.id === "custom")?.entries).toEqual([
      { pattern: { Exact: "127.0.0.1" }, enabled: true },
    ]);
    expect(store.blacklistGroups.find((g) => g.id === "custom")?.entries).toHaveLength(1);
  });
});

describe("the upstream proxy panel", () => {
  test("switching it on with a port sends the proxy's traffic through it; a bad port is refused and nothing sent", async () => {
    await openRules("外部代理规则");
    const panel = page.getByTestId("downstream-panel");
    await panel.getByRole("switch", { name: "启用外部代理", exact: true }).click();
    await toast("已开启外部代理").waitFor();

    const port = panel.getByPlaceholder("7890");
    await port.fill("70000");
    await port.press("Enter");
    await toast("端口号需在 1 到 65535 之间").waitFor();
    type Config = { downstream_proxy?: { port: number; enabled?: boolean } | null };
    expect((await vantrel.ok<Config>("get_config")).downstream_proxy?.port).toBe(7890);

    await port.fill(String(upstream.port));
    await port.press("Enter");
    await toast("外部代理端口已更新").waitFor();
    await eventually(
      async () => (await vantrel.ok<Config>("get_config")).downstream_proxy?.port === upstream.port,
      "the new port stored",
    );

    const seenBefore = upstream.seen.length;
    const answer = await curlThrough(vantrel.proxyPort, origin.url("/json"));
    expect(answer.status).toBe(200);
    expect(upstream.seen.slice(seenBefore).some((line) => line.includes(`127.0.0.1:${origin.port}`))).toBe(true);

    await panel.getByRole("switch", { name: "启用外部代理", exact: true }).click();
    await toast("已关闭外部代理").waitFor();
    const seenOff = upstream.seen.length;
    expect((await curlThrough(vantrel.proxyPort, origin.url("/json"))).status).toBe(200);
    expect(upstream.seen.length).toBe(seenOff);
  });
});

describe("the DNS panel", () => {
  test("a host added in the panel is resolved by the proxy to its address, and an edit moves it", async () => {
    await openRules("DNS 配置");
    const panel = page.getByTestId("dns-panel");
    await panel.getByRole("button", { name: "添加 Host" }).first().click();
    // The new row waits for its address, which takes the typing.
    await page.keyboard.type("127.0.0.1");
    await page.keyboard.press("Enter");
    await toast("已添加新 Host").waitFor();
    const host = "new-domain-1.example.com";
    type Dns = {
      defaultEnvironment: string;
      environments: Record<string, { hosts: Record<string, { ip: string; enabled: boolean }> }>;
    };
    const dns = await vantrel.ok<Dns>("get_rule_dns_configs");
    expect(dns.environments[dns.defaultEnvironment]?.hosts[host]).toEqual({ ip: "127.0.0.1", enabled: true });

    const url = `http://${host}:${origin.port}/json`;
    const answer = await curlThrough(vantrel.proxyPort, url);
    expect(answer.status).toBe(200);
    expect(JSON.parse(answer.body)).toMatchObject({ name: "vantrel" });

    // Nothing listens on 127.0.0.2 at the origin's port.
    const ip = panel.getByRole("textbox", { name: "IP 地址" }).first();
    await ip.fill("127.0.0.2");
    await ip.press("Enter");
    await eventually(
      async () =>
        (await vantrel.ok<Dns>("get_rule_dns_configs")).environments[dns.defaultEnvironment]?.hosts[host]?.ip ===
        "127.0.0.2",
      "the edited address stored",
    );
    // The proxy now connects to 127.0.0.2, where nothing answers.
    const moved = await curlThrough(vantrel.proxyPort, url).catch((error: Error) => ({
      status: 0,
      body: error.message,
    }));
    expect(moved.status).not.toBe(200);
    expect(origin.requests.filter((r) => r.headers.host?.startsWith("new-domain-1")).length).toBe(1);

    await panel.getByRole("button", { name: "添加环境" }).click();
    await toast('已创建环境 "env_1"').waitFor();
  });

  test("a new global host waits for its address; a renamed host keeps the address typed next", async () => {
    type Dns = { globalHosts: Record<string, { ip: string; enabled: boolean }> };
    const globalHosts = async () => (await vantrel.ok<Dns>("get_rule_dns_configs")).globalHosts;
    await openRules("DNS 配置");
    const panel = page.getByTestId("dns-panel");
    await panel.getByRole("button", { name: "添加 Host" }).nth(1).click();
    const row = panel.getByTestId("dns-host-row").filter({ hasText: "填写 IP 地址后生效" });
    await row.waitFor();
    expect(await row.getByRole("textbox", { name: "IP 地址" }).inputValue()).toBe("");
    await new Promise((r) => setTimeout(r, 300));
    expect(await globalHosts()).toEqual({});

    // Named first, the row is still not applied; then its address stores it.
    const name = row.getByRole("textbox", { name: "域名" });
    await name.fill("first.dns.test");
    await name.press("Tab");
    await new Promise((r) => setTimeout(r, 300));
    expect(await globalHosts()).toEqual({});
    // Nothing listens on 127.0.0.3 at the origin's port.
    await page.keyboard.type("127.0.0.3");
    await page.keyboard.press("Enter");
    await toast("已添加全局 Host").waitFor();
    await eventually(async () => (await globalHosts())["first.dns.test"]?.ip === "127.0.0.3", "the host stored");

    // Renamed, then the address typed straight after goes with the new name.
    const host = panel
      .getByTestId("dns-host-row")
      .filter({ has: page.getByRole("switch", { name: "启用 first.dns.test" }) })
      .getByRole("textbox", { name: "域名" });
    await host.fill("moved.dns.test");
    await host.press("Tab");
    await page.keyboard.type("127.0.0.1");
    await page.keyboard.press("Enter");
    await eventually(
      async () =>
        JSON.stringify(await globalHosts()) ===
        JSON.stringify({ "moved.dns.test": { ip: "127.0.0.1", enabled: true } }),
      "the renamed host with its new address",
    );
    const seen = origin.requests.length;
    const answer = await curlThrough(vantrel.proxyPort, `http://moved.dns.test:${origin.port}/json`);
    expect(answer.status).toBe(200);
    expect(origin.requests.slice(seen).some((r) => r.headers.host?.startsWith("moved.dns.test"))).toBe(true);
  });

  test("重命名 puts the focus in the name field; Escape there cancels the rename and leaves the dialog open", async () => {
    await openRules("DNS 配置");
    const panel = page.getByTestId("dns-panel");
    await panel.getByRole("button", { name: "添加环境" }).click();
    await toast(/已创建环境/).waitFor();
    type Dns = { environments: Record<string, unknown> };
    const names = Object.keys((await vantrel.ok<Dns>("get_rule_dns_configs")).environments);
    const name = names[names.length - 1]!;
    await panel.getByRole("button", { name: `${name} 操作` }).click();
    await page.getByRole("menuitem", { name: "重命名" }).click();
    const field = panel.getByRole("textbox", { name: "环境名称" });
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type("_changed");
    await page.keyboard.press("Escape");
    await field.waitFor({ state: "detached" });
    expect(await page.getByTestId("rules-dialog").isVisible()).toBe(true);
    expect(Object.keys((await vantrel.ok<Dns>("get_rule_dns_configs")).environments)).toEqual(names);
  });
});
