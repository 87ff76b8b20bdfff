// Rows as the capture holds them: a live row and the same row after a reload
// read alike, scripts and style sheets land under their tabs, and a decrypted
// tunnel shows what it is instead of waiting for an answer.
import { execFile, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:https";
import type { Server } from "node:https";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { rowFor as rowForOn, SHELL_NOT_YET } from "./sessionScreen";
import { curlThrough, Origin, recordLoopback } from "./traffic";

const run = promisify(execFile);

let vantrel: Vantrel;
let origin: Origin;
let secure: Server;
let securePort = 0;
let certDir: string;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let problems: PageProblems;

const TYPES: Record<string, string> = {
  "/app.js": "application/javascript",
  "/site.css": "text/css",
  "/page": "text/html",
};

beforeAll(async () => {
  // An HTTPS origin with a certificate of its own, which the program trusts.
  certDir = mkdtempSync(join(tmpdir(), "vantrel-rows-"));
  execFileSync(
    "openssl",
    [
      "req",
      "-x509",
      "-newkey",
      "rsa:2048",
      "-nodes",
      "-keyout",
      join(certDir, "key.pem"),
      "-out",
      join(certDir, "cert.pem"),
      "-days",
      "2",
      "-subj",
      "/CN=localhost",
      "-addext",
      "subjectAltName=DNS:localhost,IP:127.0.0.1",
    ],
    { stdio: "ignore" },
  );
  secure = createServer(
    { key: readFileSync(join(certDir, "key.pem")), cert: readFileSync(join(certDir, "cert.pem")) },
    (request, response) => {
      const path = new URL(request.url ?? "/", "https://origin").pathname;
      response.writeHead(200, { "content-type": TYPES[path] ?? "text/plain" });
      response.end(`body of ${path}`);
    },
  );
  await new Promise<void>((resolve) => secure.listen(0, "localhost", resolve));
  securePort = (secure.address() as AddressInfo).port;

  vantrel = await Vantrel.start({ enabled: true, env: { SSL_CERT_FILE: join(certDir, "cert.pem") } });
  await recordLoopback(vantrel);
  await vantrel.ok("install_root_ca");
  origin = await Origin.start();
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1800, height: 1000 } });
  // The protocol and path columns are not shown by default.
  await context.addInitScript(() => {
    if (window.localStorage.getItem("vantrel-column-config") === null) {
      window.localStorage.setItem(
        "vantrel-column-config",
        JSON.stringify([
          { key: "protocol", visible: true },
          { key: "path", visible: true },
        ]),
      );
    }
  });
  ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
  await page.getByTestId("request-table").waitFor();
});

afterAll(async () => {
  await browser?.close();
  await origin?.stop();
  await new Promise<void>((resolve) => (secure ? secure.close(() => resolve()) : resolve()));
  await vantrel?.dispose();
  if (certDir) rmSync(certDir, { recursive: true, force: true });
});

afterEach(async () => {
  // The pointer leaves the table: a hovered table holds new rows back.
  await page.mouse.move(0, 0);
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
});

function secureUrl(path: string): string {
  return `https://localhost:${securePort}${path}`;
}

// Decrypted requests over one HTTP/2 connection through the proxy, as a browser sends them.
async function fetchSecure(paths: string[]): Promise<void> {
  await run("curl", [
    "-sS",
    "--noproxy",
    "",
    "-x",
    `http://127.0.0.1:${vantrel.proxyPort}`,
    "--cacert",
    join(vantrel.dataDir, "certs/root_ca.crt"),
    ...paths.map(secureUrl),
  ]);
}

function rows(): Locator {
  return page.locator('[role="row"][data-session-id]');
}

const rowFor = (url: string) => rowForOn(page, url);

const COLUMNS = ["status", "method", "url", "type", "size", "protocol", "path"];

async function cellTexts(url: string): Promise<string[]> {
  const row = rowFor(url);
  await row.waitFor();
  return Promise.all(COLUMNS.map((column) => row.locator(`[data-col="${column}"]`).innerText()));
}

async function reload(): Promise<void> {
  await page.reload();
  await page.getByTestId("request-table").waitFor();
}

async function protocolOptions(): Promise<string[]> {
  await page.getByRole("button", { name: "网址筛选" }).click();
  const list = page.getByRole("group", { name: "协议" });
  await list.locator("label[data-value]").first().waitFor();
  const values = await list
    .locator("label[data-value]")
    .evaluateAll((labels) => labels.map((label) => label.getAttribute("data-value") ?? ""));
  await page.keyboard.press("Escape");
  return values.sort();
}

// The URLs the table shows under a resource tab, once they hold `expected`'s
// answer (a predicate on the sorted list).
async function underTab(tab: string, expected: (urls: string[]) => boolean): Promise<void> {
  const tabs = page.getByRole("tablist", { name: "资源类型" });
  await tabs.getByRole("tab", { name: tab, exact: true }).click();
  await eventually(
    async () => expected((await rows().locator('[data-col="url"]').allInnerTexts()).sort()),
    `the rows under ${tab}`,
    3000,
  );
  await tabs.getByRole("tab", { name: /^全部/ }).click();
}

describe("the rows", () => {
  test("a live row and the same row after a reload read alike, the URL filter's protocols too", async () => {
    await fetchSecure(["/page?lang=zh&x=1", "/site.css"]);
    expect((await curlThrough(vantrel.proxyPort, origin.url("/plain?y=2"))).status).toBe(200);
    const urls = [secureUrl("/page?lang=zh&x=1"), secureUrl("/site.css"), origin.url("/plain?y=2")];
    await expect.poll(() => cellTexts(urls[0]).then((texts) => texts[0])).toBe("200");
    const live = await Promise.all(urls.map(cellTexts));
    expect(live[0][COLUMNS.indexOf("path")]).toBe("/page?lang=zh&x=1");
    expect(live[2][COLUMNS.indexOf("protocol")]).toBe("HTTP");
    const liveProtocols = await protocolOptions();
    expect(liveProtocols.filter((value) => value.toLowerCase() === "https")).toEqual(["https"]);

    await reload();
    await eventually(async () => (await rows().count()) >= urls.length, "the reloaded rows");
    expect(await Promise.all(urls.map(cellTexts))).toEqual(live);
    expect(await protocolOptions()).toEqual(liveProtocols);
  });

  test("scripts and style sheets are found under JS and CSS, live and after a reload", async () => {
    await fetchSecure(["/app.js", "/site.css?v=2"]);
    const script = secureUrl("/app.js");
    const sheet = secureUrl("/site.css?v=2");
    await expect.poll(() => cellTexts(script).then((texts) => texts[0])).toBe("200");
    await expect.poll(() => cellTexts(sheet).then((texts) => texts[0])).toBe("200");
    const check = async () => {
      await underTab("JS", (urls) => urls.length === 1 && urls[0] === script);
      await underTab("CSS", (urls) => urls.includes(sheet) && urls.every((url) => url.includes("site.css")));
      // The type filter offers kinds of content, never where a body is kept.
      await page.getByRole("button", { name: "类型筛选" }).click();
      const options = await page
        .locator("label[data-value]")
        .evaluateAll((labels) => labels.map((label) => label.getAttribute("data-value") ?? ""));
      await page.keyboard.press("Escape");
      expect(options).toContain("javascript");
      expect(options).toContain("stylesheet");
      expect(options.filter((value) => ["memory", "file", "none"].includes(value))).toEqual([]);
    };
    await check();
    await reload();
    await rowFor(script).waitFor();
    await check();
  });

  test("a decrypted tunnel shows its host and sessions, never a spinner, and ends with its connection", async () => {
    await fetchSecure(["/one", "/two"]);
    const tunnel = rows().filter({ has: page.locator("[data-tunnel]") });
    await eventually(async () => (await tunnel.count()) > 0, "the tunnel row");
    const pill = tunnel.first().locator("[data-tunnel]");
    await expect.poll(() => pill.innerText()).toBe("隧道 · 2");
    // curl has left: the tunnel's connection is closed.
    await expect.poll(() => pill.getAttribute("title")).toBe("localhost · 2 个会话 · 已关闭");
    expect(await tunnel.first().locator('[role="status"]').count()).toBe(0);
    expect(await tunnel.first().locator(".st-pulse").count()).toBe(0);
    expect(await tunnel.first().getAttribute("class")).not.toContain("st-pending");
    // After a reload the listed tunnel is settled as well.
    await reload();
    await eventually(async () => (await rows().count()) > 0, "the reloaded rows");
    await rows().locator("[data-tunnel]").first().waitFor();
    expect(await rows().locator('[data-col="status"] [role="status"]').count()).toBe(0);
  });
});
