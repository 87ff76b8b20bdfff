// The composer and the retries against an origin that records what arrives:
// what goes out is what the user made, and what is shown is what came.
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { diffSides } from "./tool-helpers";
import { curlThrough, Origin, recordLoopback } from "./traffic";

// The headless program does not offer these shell plug-ins yet; the frame logs their absence.
const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];

let vantrel: Vantrel;
let origin: Origin;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let problems: PageProblems;

beforeAll(async () => {
  vantrel = await Vantrel.start({ enabled: true });
  await recordLoopback(vantrel);
  origin = await Origin.start();
  browser = await launchBrowser();
  context = await browser.newContext();
  ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
  await page.getByRole("button", { name: "发送请求" }).waitFor();
});

afterAll(async () => {
  await browser?.close();
  await vantrel?.dispose();
  await origin?.stop();
});

afterEach(async () => {
  // The pointer leaves the table: a hovered table holds new rows back.
  await page.mouse.move(0, 0);
  // A test that failed with a dialog open leaves the next one a page it can use.
  for (let i = 0; i < 3 && (await page.getByRole("dialog").count()) > 0; i += 1) await page.keyboard.press("Escape");
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
});

async function temporaryRules(): Promise<string[]> {
  const rules = await vantrel.ok<{ id: string }[]>("get_forward_rules_config");
  return rules.map((rule) => rule.id).filter((id) => id.startsWith("tmp_retry_bp_"));
}

function arrivals(path: string) {
  return origin.requests.filter((request) => new URL(request.url, "http://o").pathname === path);
}

function toast(text: string): Locator {
  return page.locator("[data-sonner-toast]", { hasText: text }).first();
}

function rowFor(url: string): Locator {
  return page.locator('[role="row"][data-session-id]').filter({ hasText: url });
}

async function openComposer(): Promise<Locator> {
  await page.getByRole("button", { name: "发送请求" }).click();
  const dialog = page.getByRole("dialog", { name: "Send Request" });
  await dialog.waitFor();
  return dialog;
}

async function closeDialog(dialog: Locator): Promise<void> {
  await dialog.getByRole("button", { name: "关闭" }).click();
  await dialog.waitFor({ state: "detached" });
}

// The answer's body as the user sees it: the pane's height and the lines the
// code view draws in it.
async function shownBody(scope: Locator | Page): Promise<{ height: number; text: string }> {
  const viewer = scope.getByTestId("composer-response").getByTestId("code-viewer");
  await viewer.locator(".view-lines .view-line").first().waitFor({ timeout: 15000 });
  const height = (await viewer.boundingBox())?.height ?? 0;
  const text = (await viewer.locator(".view-lines").textContent()) ?? "";
  return { height, text: text.replace(/\u00a0/g, " ") };
}

async function rowMenu(url: string, ...items: string[]): Promise<void> {
  await rowFor(url).first().locator('[role="gridcell"]').first().click({ button: "right" });
  for (const item of items) await page.getByRole("menuitem", { name: item, exact: true }).click();
}

// The header lines an origin saw, as they came ("Name: value").
function rawHeaderLines(raw: string[]): string[] {
  const lines: string[] = [];
  for (let i = 0; i + 1 < raw.length; i += 2) lines.push(`${raw[i]}: ${raw[i + 1]}`);
  return lines;
}

// The composer window a click opens, once it holds the request for `url`.
async function composerWindow(open: () => Promise<void>, url: string): Promise<Page> {
  const popup = context.waitForEvent("page");
  await open();
  const window = await popup;
  await expect.poll(() => window.getByRole("textbox", { name: "URL" }).inputValue(), { timeout: 15000 }).toBe(url);
  return window;
}

async function sendAndSee(scope: Page | Locator): Promise<void> {
  await scope.getByRole("button", { name: "Send", exact: true }).click();
  await expect.poll(() => scope.getByTestId("response-status").textContent()).toBe("200 OK");
}

const MULTIPART_BODY = Buffer.from(
  '--XyZ\r\nContent-Disposition: form-data; name="note"\r\n\r\nfirst line\nsecond line\r\n--XyZ\r\n' +
    'Content-Disposition: form-data; name="file"; filename="a.txt"\r\nContent-Type: text/plain\r\n\r\nhello\r\n--XyZ--\r\n',
);
const BINARY_BODY = Buffer.from([0x00, 0xff, 0xfe, 0x80, 0x0d, 0x0a, 0xc3, 0x28, 0x41, 0x00, 0x9f]);

describe("the composer shows the answer and sends what was typed", () => {
  test("the answer's body fills its pane in the dialog of a fresh page and in the composer window", async () => {
    const fresh = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET);
    try {
      // No session was ever selected on this page.
      await fresh.page.getByRole("button", { name: "发送请求" }).click();
      const dialog = fresh.page.getByRole("dialog", { name: "Send Request" });
      await dialog.getByRole("textbox", { name: "URL" }).fill(origin.url("/json"));
      await dialog.getByRole("button", { name: "Send", exact: true }).click();
      await expect.poll(() => dialog.getByTestId("response-status").textContent()).toBe("200 OK");
      const inDialog = await shownBody(dialog);
      expect(inDialog.height).toBeGreaterThan(150);
      expect(inDialog.text).toContain('"name": "vantrel"');

      const window = await composerWindow(
        () => dialog.getByRole("button", { name: "独立窗口" }).click(),
        origin.url("/json"),
      );
      await sendAndSee(window);
      const inWindow = await shownBody(window);
      expect(inWindow.height).toBeGreaterThan(150);
      expect(inWindow.text).toContain('"nested": {');
      // A browser tab cannot stay on top: the window does not offer it.
      expect(await window.getByRole("button", { name: "置顶" }).count()).toBe(0);
      await window.close();
      expect(fresh.problems.errors).toEqual([]);
    } finally {
      await fresh.page.close();
    }
  });

  test("every header line of the answer is shown; typed names go out as typed; 独立窗口 adds no Content-Type to a GET", async () => {
    origin.route("/cookies", (_request, response) => {
      response.writeHead(200, [
        ["Content-Type", "text/plain"],
        ["Set-Cookie", "a=1; Path=/"],
        ["Set-Cookie", "b=2; HttpOnly"],
        ["Set-Cookie", "c=3"],
      ]);
      response.end("ok");
    });
    const dialog = await openComposer();
    await dialog.getByRole("textbox", { name: "URL" }).fill(origin.url("/cookies"));
    await dialog
      .getByRole("tab", { name: /^Headers/ })
      .first()
      .click();
    await dialog.getByRole("button", { name: "添加行" }).click();
    await dialog.getByLabel("Headers key", { exact: true }).last().fill("X-Comp");
    await dialog.getByLabel("Headers value", { exact: true }).last().fill("Value-1");
    await dialog.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(() => dialog.getByTestId("response-status").textContent()).toBe("200 OK");
    await dialog
      .getByTestId("composer-response")
      .getByRole("tab", { name: /^Headers/ })
      .click();
    const shown = ((await dialog.getByTestId("response-headers").textContent()) ?? "").split("\n");
    expect(shown.filter((line) => line.toLowerCase().startsWith("set-cookie: "))).toEqual([
      "set-cookie: a=1; Path=/",
      "set-cookie: b=2; HttpOnly",
      "set-cookie: c=3",
    ]);
    expect(
      await dialog
        .getByTestId("composer-response")
        .getByRole("tab", { name: /^Headers/ })
        .textContent(),
    ).toContain(`Headers (${shown.length})`);
    const [first] = arrivals("/cookies");
    expect(rawHeaderLines(first.rawHeaders)).toContain("X-Comp: Value-1");

    const window = await composerWindow(
      () => dialog.getByRole("button", { name: "独立窗口" }).click(),
      origin.url("/cookies"),
    );
    await sendAndSee(window);
    const [, again] = arrivals("/cookies");
    expect(again.method).toBe("GET");
    expect(again.headers["content-type"]).toBeUndefined();
    expect(rawHeaderLines(again.rawHeaders)).toContain("X-Comp: Value-1");
    await window.close();
  });

  test("a URL not edited in the rows goes out as typed; the URL that goes out is shown where it differs", async () => {
    const dialog = await openComposer();
    const field = dialog.getByRole("textbox", { name: "URL" });
    const typed = origin.url("/a%2Fb?flag&c=%20&d=it's&e=1;f=2");
    await field.fill(typed);
    await expect.poll(() => dialog.getByTestId("outgoing-url").count()).toBe(0);
    await dialog.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(() => dialog.getByTestId("response-status").textContent()).toBe("200 OK");
    expect(arrivals("/a%2Fb").map((request) => request.url)).toEqual(["/a%2Fb?flag&c=%20&d=it's&e=1;f=2"]);

    await field.fill(origin.url("/spaced?q=a b#part"));
    await expect
      .poll(() => dialog.getByTestId("outgoing-url").textContent())
      .toBe(`将发送：${origin.url("/spaced?q=a%20b")}`);
    await dialog.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(() => dialog.getByTestId("response-status").textContent()).toBe("200 OK");
    expect(arrivals("/spaced").map((request) => request.url)).toEqual(["/spaced?q=a%20b"]);
    await closeDialog(dialog);
  });
});

describe("resending a recorded request sends it as it was", () => {
  test("编辑请求... of a multipart upload: one character edited, every line break and byte else arrives", async () => {
    const url = origin.url("/multipart");
    await curlThrough(vantrel.proxyPort, url, [
      "-X",
      "POST",
      "-H",
      "Content-Type: multipart/form-data; boundary=XyZ",
      "--data-binary",
      MULTIPART_BODY.toString("latin1"),
    ]);
    expect(arrivals("/multipart")[0].body.equals(MULTIPART_BODY)).toBe(true);
    await rowFor(url).first().waitFor();
    const composer = await composerWindow(() => rowMenu(url, "编辑请求..."), url);
    await composer.getByTestId("composer-request").getByRole("tab", { name: /Body/ }).click();
    const body = composer.getByRole("textbox", { name: "Body" });
    await eventually(async () => (await body.inputValue()).includes("hello"), "the captured body");
    // One character typed where the user put the caret: "hello" becomes "hello!".
    const at = (await body.inputValue()).indexOf("hello") + "hello".length;
    await body.evaluate((element, caret) => (element as HTMLTextAreaElement).setSelectionRange(caret, caret), at);
    await body.press("!");
    await composer.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(() => composer.getByTestId("response-status").textContent()).toBe("200 OK");
    const [, edited] = arrivals("/multipart");
    expect(edited.body.toString("latin1")).toBe(MULTIPART_BODY.toString("latin1").replace("hello", "hello!"));
    expect(edited.headers["content-length"]).toBe(String(MULTIPART_BODY.length + 1));
    expect(edited.headers.host).toBe(`127.0.0.1:${origin.port}`);
    // The editor says which line breaks the body uses.
    await composer.getByTestId("body-line-breaks").getByText("混合：CRLF 10，LF 1").waitFor();
    await composer.close();
  });

  test("重试一次 and 编辑请求... of a binary upload send its bytes as they were", async () => {
    const url = origin.url("/binary-upload");
    const file = join(mkdtempSync(join(tmpdir(), "vantrel-bytes-")), "body.bin");
    writeFileSync(file, BINARY_BODY);
    await curlThrough(vantrel.proxyPort, url, [
      "-X",
      "PUT",
      "-H",
      "Content-Type: application/octet-stream",
      "--data-binary",
      `@${file}`,
    ]);
    await rowFor(url).first().waitFor();
    await rowMenu(url, "高级重试", "重试一次");
    await toast("重试完成：共 1 次，全部成功").waitFor();
    const [, retried] = arrivals("/binary-upload");
    expect([...retried.body]).toEqual([...BINARY_BODY]);

    const composer = await composerWindow(() => rowMenu(url, "编辑请求..."), url);
    await composer.getByTestId("composer-request").getByRole("tab", { name: /Body/ }).click();
    await composer.getByTestId("binary-file").getByText("captured-body.bin").waitFor();
    await composer.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(() => composer.getByTestId("response-status").textContent()).toBe("200 OK");
    const edited = arrivals("/binary-upload")[2];
    expect(edited.method).toBe("PUT");
    expect([...edited.body]).toEqual([...BINARY_BODY]);
    await composer.close();
  });

  test("重试并对比响应(Raw) sends the stored body and compares with the stored answer, headers by name", async () => {
    let served = 0;
    origin.route("/compare", (request, response) => {
      served += 1;
      response.sendDate = false;
      response.writeHead(200, [
        ["Content-Type", "application/json"],
        ["X-Served-By", "origin"],
        ["Cache-Control", "no-store"],
      ]);
      response.end(JSON.stringify({ got: request.body.toString(), served }));
    });
    const url = origin.url("/compare");
    await curlThrough(vantrel.proxyPort, url, ["-X", "POST", "-H", "Content-Type: text/plain", "--data", "payload"]);
    await rowFor(url).first().waitFor();
    const popup = context.waitForEvent("page");
    await rowMenu(url, "高级重试", "重试并对比响应(Raw)");
    const diff = await popup;
    const sides = await eventually(
      async () => {
        const read = await diffSides(diff);
        return read.original !== "" && read.modified !== "" ? read : null;
      },
      "both answers in the diff",
      15000,
    );
    const [, again] = arrivals("/compare");
    expect(again.body.toString()).toBe("payload");
    const [originalHead, originalBody] = sides.original.split("\r\n\r\n");
    const [modifiedHead, modifiedBody] = sides.modified.split("\r\n\r\n");
    expect(originalBody).toBe(JSON.stringify({ got: "payload", served: 1 }));
    expect(modifiedBody).toBe(JSON.stringify({ got: "payload", served: 2 }));
    // The same header lines on both sides, whatever case and order each came in.
    expect(modifiedHead).toBe(originalHead);
    expect(originalHead).toContain("x-served-by: origin");
    await diff.close();
  });

  test("快速重试并响应断点 waits past the sender's own 30 s for as long as the hold", async () => {
    const url = origin.url("/long-hold");
    await curlThrough(vantrel.proxyPort, url);
    await rowFor(url).first().waitFor();
    await rowMenu(url, "高级重试", "快速重试并响应断点");
    const held = await eventually(
      async () => (await vantrel.ok<{ hit_id: string }[]>("get_pending_breakpoint_hits"))[0],
      "the retry held",
      15000,
    );
    await new Promise((resolve) => setTimeout(resolve, 35_000));
    expect(await page.locator("[data-sonner-toast]", { hasText: "重试完成" }).count()).toBe(0);
    await vantrel.ok("resolve_breakpoint", { decision: { hit_id: held.hit_id, action: "continue", patch: null } });
    await toast("重试完成：共 1 次，全部成功").waitFor({ timeout: 15000 });
    await eventually(async () => (await temporaryRules()).length === 0, "the temporary rule removed");
    for (const open of context.pages()) if (decodeURIComponent(open.url()).includes("breakpoints")) await open.close();
  }, 90_000);

  test("快速重试并响应断点 that ends while held takes its hit along with its rule", async () => {
    const url = origin.url("/held-answer");
    await curlThrough(vantrel.proxyPort, url);
    // This page's call of the sender is answered, while the answer is held,
    // as a sender that gave up would answer it.
    const own = await context.newPage();
    let giveUp = () => {};
    const errors: string[] = [];
    own.on("pageerror", (error) => errors.push(error.message));
    let sendId: number | null = null;
    let readyListenId: number | null = null;
    let gaveUp = false;
    const idOf = (message: string | Buffer): unknown => {
      if (typeof message !== "string") return undefined;
      try {
        return (JSON.parse(message) as { id?: unknown }).id;
      } catch {
        return undefined;
      }
    };
    await own.routeWebSocket(/\/ipc/, (socket) => {
      const server = socket.connectToServer();
      socket.onMessage((message) => {
        if (typeof message === "string" && message.includes('"cmd":"send_request"'))
          sendId = (JSON.parse(message) as { id: number }).id;
        // The first such listen opens the window; later ones find it open.
        if (readyListenId === null && typeof message === "string" && message.includes('"event":"breakpoints-ready"'))
          readyListenId = (JSON.parse(message) as { id: number }).id;
        server.send(message);
      });
      // The route loses a message handed to the page while the page opens a
      // window (here the breakpoints window, once it listens for that
      // window's start): the messages after that answer wait until the
      // window is there. They keep their order.
      let delivered: Promise<unknown> = Promise.resolve();
      let opening: Promise<unknown> = Promise.resolve();
      const deliver = (message: string | Buffer) => {
        const gate = opening;
        delivered = delivered.then(() => gate).then(() => socket.send(message));
      };
      // Once the page was told the send failed, the sender's own late answer is not passed on.
      server.onMessage((message) => {
        const id = idOf(message);
        if (gaveUp && sendId !== null && id === sendId) return;
        deliver(message);
        if (readyListenId !== null && id === readyListenId)
          opening = context
            .waitForEvent("page", { timeout: 10_000 })
            .then((opened) => opened.waitForLoadState("domcontentloaded"))
            .catch(() => undefined);
      });
      giveUp = () => {
        gaveUp = true;
        deliver(JSON.stringify({ id: sendId, err: "Failed to send request: timed out" }));
      };
    });
    try {
      await own.goto(vantrel.pageUrl("main", "/"));
      await own.getByRole("button", { name: "发送请求" }).waitFor();
      const row = own.locator('[role="row"][data-session-id]').filter({ hasText: url }).first();
      await row.waitFor();
      await row.locator('[role="gridcell"]').first().click({ button: "right" });
      await own.getByRole("menuitem", { name: "高级重试", exact: true }).click();
      await own.getByRole("menuitem", { name: "快速重试并响应断点", exact: true }).click();
      const held = await eventually(
        async () => (await vantrel.ok<{ rule_id: string }[]>("get_pending_breakpoint_hits"))[0],
        "the retry held",
        15000,
      );
      expect(await temporaryRules()).toEqual([held.rule_id]);
      // Every main window opens the breakpoints window on a hit; any of them shows it.
      const windows = () => context.pages().filter((open) => decodeURIComponent(open.url()).includes("breakpoints"));
      await eventually(async () => {
        for (const open of windows()) if ((await open.locator(".bp-card").count()) > 0) return true;
        return false;
      }, "the hit on screen");
      await eventually(async () => sendId !== null, "the retry's send");
      giveUp();
      await own.locator("[data-sonner-toast]", { hasText: "重试完成：成功 0 次，失败 1 次" }).waitFor();
      await eventually(async () => (await temporaryRules()).length === 0, "the temporary rule removed");
      await eventually(
        async () => (await vantrel.ok<unknown[]>("get_pending_breakpoint_hits")).length === 0,
        "the held hit ended with it",
      );
      for (const open of windows()) {
        await open.getByText("暂无断点").waitFor();
        await open.close();
      }
      expect(errors).toEqual([]);
    } finally {
      await own.close();
    }
  });
});
