import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, freePort, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { curlThrough, Origin, recordLoopback } from "./traffic";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// The headless program does not offer these shell plug-ins yet; the frame logs their absence.
const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];

interface Summary {
  id: string;
  url: string;
  method: string;
}

interface Rule {
  id: string;
}

let vantrel: Vantrel;
let origin: Origin;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let problems: PageProblems;

async function listSessions(): Promise<Summary[]> {
  const filter = {
    domain: null,
    method: null,
    status_code: null,
    time_range: null,
    page: 1,
    page_size: 500,
    sort_by: "created_at",
    sort_order: "desc",
    is_pinned: null,
    is_important: null,
  };
  return (await vantrel.ok<{ sessions: Summary[] }>("list_sessions", { filter })).sessions;
}

async function temporaryRules(): Promise<string[]> {
  const rules = await vantrel.ok<Rule[]>("get_forward_rules_config");
  return rules.map((rule) => rule.id).filter((id) => id.startsWith("tmp_retry_bp_"));
}

function arrivals(path: string) {
  return origin.requests.filter((request) => new URL(request.url, "http://o").pathname === path);
}

// What a send that failed says: the answer pane's error line, or for a request
// refused before sending, the dialog's toast.
async function errorShown(dialog: Locator): Promise<string> {
  const lines = await dialog.getByTestId("response-error").allTextContents();
  const toasts = await dialog.locator("[data-sonner-toast]").allTextContents();
  return [...lines, ...toasts].join("\n");
}

function toast(text: string): Locator {
  return page.locator("[data-sonner-toast]", { hasText: text }).first();
}

function rowFor(url: string): Locator {
  return page.locator('[role="row"][data-session-id]').filter({ hasText: url });
}

async function openMain(): Promise<void> {
  ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
  await page.getByRole("button", { name: "发送请求" }).waitFor();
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

// A paste as the browser delivers it: the field takes the clipboard's text whole.
async function paste(field: Locator, text: string): Promise<void> {
  await field.evaluate((element, pasted) => {
    const data = new DataTransfer();
    data.setData("text/plain", pasted);
    element.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
}

async function importText(text: string): Promise<Locator> {
  await page.keyboard.press("Control+O");
  const dialog = page.getByRole("dialog", { name: "Import Request" });
  await dialog.waitFor();
  await paste(dialog.getByRole("textbox", { name: "导入内容" }), text);
  await dialog.getByRole("button", { name: "Import" }).click();
  const composer = page.getByRole("dialog", { name: "Send Request" });
  await composer.waitFor();
  return composer;
}

beforeAll(async () => {
  vantrel = await Vantrel.start({ enabled: true });
  await recordLoopback(vantrel);
  origin = await Origin.start();
  origin.route("/huge", (_request, response) => {
    response.writeHead(200, { "content-type": "application/octet-stream" });
    response.end(Buffer.alloc(33 * 1024 * 1024, 7));
  });
  browser = await launchBrowser();
  context = await browser.newContext();
  await openMain();
});

afterAll(async () => {
  await browser?.close();
  await vantrel?.dispose();
  await origin?.stop();
});

afterEach(() => {
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
});

describe("the request composer", () => {
  test("sends through the proxy to the origin; the answer is shown and the exchange is recorded", async () => {
    const dialog = await openComposer();
    await expect
      .poll(() => dialog.getByRole("textbox", { name: "代理地址" }).inputValue())
      .toBe(`http://127.0.0.1:${vantrel.proxyPort}`);
    const url = origin.url("/composed?x=1");
    await dialog.getByRole("textbox", { name: "URL" }).fill(url);
    await dialog.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(() => dialog.getByTestId("response-status").textContent()).toBe("200 OK");
    expect(arrivals("/composed")).toHaveLength(1);
    await closeDialog(dialog);
    await rowFor(url).first().waitFor();
    expect((await listSessions()).some((session) => session.url === url)).toBe(true);
  });

  test("bad targets answer with a text, and nothing hangs", async () => {
    const dialog = await openComposer();
    await dialog.getByRole("switch", { name: "使用Vantrel代理请求" }).click();
    const cases: [string, RegExp][] = [
      [
        `http://127.0.0.1:${await freePort()}/`,
        /^Failed to send request: cannot connect to 127\.0\.0\.1:\d+: .+URL: http:\/\/127\.0\.0\.1:\d+\/, Proxy: none$/m,
      ],
      [origin.url("/huge"), /larger than the 32 MiB limit/],
      ["ftp://127.0.0.1/file", /^Invalid URL: only http:\/\/ and https:\/\/ addresses can be sent$/m],
    ];
    for (const [url, text] of cases) {
      await dialog.getByRole("textbox", { name: "URL" }).fill(url);
      await dialog.getByRole("button", { name: "Send", exact: true }).click();
      await expect.poll(() => errorShown(dialog), { timeout: 30000 }).toMatch(text);
    }
    await closeDialog(dialog);
  });
});

describe("the composer's own window and the detached view", () => {
  test("独立窗口 moves the request as it stands into the composer window", async () => {
    const dialog = await openComposer();
    const url = origin.url("/moved?step=2");
    await dialog.getByRole("textbox", { name: "URL" }).fill(url);
    const popup = context.waitForEvent("page");
    await dialog.getByRole("button", { name: "独立窗口" }).click();
    const window = await popup;
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => window.getByRole("textbox", { name: "URL" }).inputValue(), { timeout: 15000 }).toBe(url);
    await window.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(() => window.getByTestId("response-status").textContent()).toBe("200 OK");
    expect(arrivals("/moved")).toHaveLength(1);
    await window.close();
  });

  test("the detached view shows a recorded session by its id, and says when there is none", async () => {
    const url = origin.url("/detached");
    await curlThrough(vantrel.proxyPort, url);
    const session = await eventually(
      async () => (await listSessions()).find((s) => s.url === url),
      "the session recorded",
    );
    const { page: detached, problems: detachedProblems } = await openWindow(
      context,
      vantrel,
      "detached-request",
      `/request/${session.id}/detach`,
      SHELL_NOT_YET,
    );
    await detached.getByTestId("session-inspector").waitFor();
    expect(await detached.getByTestId("session-inspector").getAttribute("data-session-id")).toBe(session.id);
    await detached.goto(vantrel.pageUrl("detached-request", "/request/no-such-session/detach"));
    await detached.getByText("未找到请求数据").waitFor();
    expect(detachedProblems.errors).toEqual([]);
    await detached.close();
  });
});

describe("importing a request", () => {
  test("a pasted cURL command opens in the composer and sends what it says", async () => {
    const url = origin.url("/from-curl?q=1");
    const composer = await importText(
      `curl -X POST '${url}' -H 'X-Trace: it'\\''s' -H 'Content-Type: application/json' --data '{"a":1}'`,
    );
    expect(await composer.getByRole("textbox", { name: "URL" }).inputValue()).toBe(url);
    await composer.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(() => composer.getByTestId("response-status").textContent()).toBe("200 OK");
    const [seen] = arrivals("/from-curl");
    expect(seen.method).toBe("POST");
    expect(seen.headers["x-trace"]).toBe("it's");
    expect(seen.body.toString()).toBe('{"a":1}');
    await closeDialog(composer);
  });

  test("a cURL command pasted into the URL field fills the whole request", async () => {
    const dialog = await openComposer();
    const url = origin.url("/pasted?p=1");
    await paste(
      dialog.getByRole("textbox", { name: "URL" }),
      `curl -X PATCH '${url}' -H 'X-Pasted: yes' --data-raw 'patched'`,
    );
    await expect.poll(() => dialog.getByRole("textbox", { name: "URL" }).inputValue()).toBe(url);
    await dialog.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(() => dialog.getByTestId("response-status").textContent()).toBe("200 OK");
    const [seen] = arrivals("/pasted");
    expect(seen).toMatchObject({ method: "PATCH", headers: { "x-pasted": "yes" } });
    expect(seen.body.toString()).toBe("patched");
    await closeDialog(dialog);
  });

  test("a raw request opens in the composer with its Host as an https URL", async () => {
    const composer = await importText("PUT /raw?k=v HTTP/1.1\nHost: 127.0.0.1:9\nX-A: 1\n\nplain body");
    expect(await composer.getByRole("textbox", { name: "URL" }).inputValue()).toBe("https://127.0.0.1:9/raw?k=v");
    await composer.getByTestId("composer-request").getByRole("tab", { name: /Body/ }).click();
    expect(await composer.getByRole("textbox", { name: "Body" }).inputValue()).toBe("plain body");
    await closeDialog(composer);
  });

  test("a cURL command with unbalanced quotes says where it fails", async () => {
    await page.keyboard.press("Control+O");
    const dialog = page.getByRole("dialog", { name: "Import Request" });
    await dialog.getByRole("textbox", { name: "导入内容" }).fill("curl 'http://127.0.0.1:9/");
    await dialog.getByRole("button", { name: "Import" }).click();
    await dialog
      .locator("[data-sonner-toast]", { hasText: "CURL 命令解析失败：Bash parsing error on line 1" })
      .waitFor();
    await closeDialog(dialog);
  });
});

describe("retrying a recorded request", () => {
  test("重试一次 from a row reaches the origin again", async () => {
    const url = origin.url("/retry-me");
    await curlThrough(vantrel.proxyPort, url, ["-X", "POST", "--data", "payload"]);
    await rowFor(url).first().waitFor();
    expect(arrivals("/retry-me")).toHaveLength(1);
    await rowFor(url).first().locator('[role="gridcell"]').first().click({ button: "right" });
    await page.getByRole("menuitem", { name: "高级重试", exact: true }).click();
    await page.getByRole("menuitem", { name: "重试一次", exact: true }).click();
    await toast("重试完成：共 1 次，全部成功").waitFor();
    const again = arrivals("/retry-me");
    expect(again).toHaveLength(2);
    expect(again[1].method).toBe("POST");
    expect(again[1].body.toString()).toBe("payload");
  });

  test("自定义重试... sends the chosen number of times, and refuses numbers out of range", async () => {
    const url = origin.url("/custom-retry");
    await curlThrough(vantrel.proxyPort, url);
    await rowFor(url).first().waitFor();
    await rowFor(url).first().locator('[role="gridcell"]').first().click({ button: "right" });
    await page.getByRole("menuitem", { name: "高级重试", exact: true }).click();
    await page.getByRole("menuitem", { name: "自定义重试...", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "自定义重试" });
    await dialog.getByRole("textbox", { name: "重试次数" }).fill("0");
    await dialog.getByRole("button", { name: "开始重试" }).click();
    await dialog.getByText("重试次数必须是 1-100 的整数").waitFor();
    await dialog.getByRole("textbox", { name: "重试次数" }).fill("2");
    await dialog.getByRole("textbox", { name: "重试间隔(ms)" }).fill("60001");
    await dialog.getByRole("button", { name: "开始重试" }).click();
    await dialog.getByText("重试间隔必须是 0-60000 的整数(ms)").waitFor();
    expect(arrivals("/custom-retry")).toHaveLength(1);
    await dialog.getByRole("textbox", { name: "重试间隔(ms)" }).fill("10");
    await dialog.getByRole("button", { name: "开始重试" }).click();
    await toast("重试完成：共 2 次，全部成功").waitFor();
    await dialog.waitFor({ state: "detached" });
    expect(arrivals("/custom-retry")).toHaveLength(3);
  });

  test("编辑请求... opens the row's request in the composer window", async () => {
    const url = origin.url("/edit-me?k=v");
    await curlThrough(vantrel.proxyPort, url, ["-X", "PUT", "-H", "X-Edit: 1", "--data", "a=1&b=two"]);
    await rowFor(url).first().waitFor();
    await rowFor(url).first().locator('[role="gridcell"]').first().click({ button: "right" });
    const popup = context.waitForEvent("page");
    await page.getByRole("menuitem", { name: "编辑请求...", exact: true }).click();
    const composer = await popup;
    const field = composer.getByRole("textbox", { name: "URL" });
    await expect.poll(() => field.inputValue(), { timeout: 15000 }).toBe(url);
    await composer.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(() => composer.getByTestId("response-status").textContent()).toBe("200 OK");
    const edited = arrivals("/edit-me");
    expect(edited).toHaveLength(2);
    expect(edited[1]).toMatchObject({ method: "PUT", headers: { "x-edit": "1" } });
    expect(edited[1].body.toString()).toBe("a=1&b=two");
    await composer.close();
  });

  test("a retry held at its temporary breakpoint loses the rule when the page closes mid-way", async () => {
    const url = origin.url("/held");
    await curlThrough(vantrel.proxyPort, url);
    await rowFor(url).first().waitFor();
    await rowFor(url).first().locator('[role="gridcell"]').first().click({ button: "right" });
    await page.getByRole("menuitem", { name: "高级重试", exact: true }).click();
    const popup = context.waitForEvent("page");
    await page.getByRole("menuitem", { name: "快速重试并断点", exact: true }).click();
    const breakpoints = await popup;
    await eventually(async () => (await temporaryRules()).length === 1, "the temporary rule stored");
    await eventually(
      async () => (await vantrel.ok<unknown[]>("get_pending_breakpoint_hits")).length === 1,
      "the retry held",
    );
    await breakpoints.close();
    await page.close();
    await eventually(async () => (await temporaryRules()).length === 0, "the temporary rule removed");
    // The held request itself is let go.
    const hits = await vantrel.ok<{ hit_id: string }[]>("get_pending_breakpoint_hits");
    for (const hit of hits)
      await vantrel.ok("resolve_breakpoint", { decision: { hit_id: hit.hit_id, action: "abort", patch: null } });
    await openMain();
  });

  test("a temporary rule an ended retry left behind is removed when the main window starts", async () => {
    const rule = {
      id: "tmp_retry_bp_left_behind",
      description: "Temporary retry breakpoint for GET http://127.0.0.1:9/",
      enabled: true,
      stopAfterMatched: false,
      match: {
        domain: { type: "exact", value: "127.0.0.1" },
        originProtocol: null,
        port: null,
        path: { type: "exact", value: "/" },
        query: null,
        method: { type: "single", value: "GET" },
        headers: null,
      },
      actions: [
        {
          type: "breakpoint",
          id: null,
          enabled: true,
          mode: "both",
          timeoutSec: 60,
          condition: null,
          priority: null,
          preset: null,
        },
      ],
    };
    await vantrel.ok("upsert_forward_rule_config", { rule });
    expect(await temporaryRules()).toEqual(["tmp_retry_bp_left_behind"]);
    await page.close();
    await openMain();
    await eventually(async () => (await temporaryRules()).length === 0, "the stale rule removed");
  });
});

// ---- What is sent is what the user made, and what is shown is what came ----------

// The code editor's own global: the texts it holds.
interface MonacoGlobal {
  editor: {
    getDiffEditors(): { getModel(): { original: { getValue(): string }; modified: { getValue(): string } } | null }[];
  };
}

async function diffSides(on: Page): Promise<{ original: string; modified: string }> {
  return on.evaluate(() => {
    const monaco = (window as unknown as { monaco?: MonacoGlobal }).monaco;
    const model = monaco?.editor.getDiffEditors()[0]?.getModel();
    return { original: model?.original.getValue() ?? "", modified: model?.modified.getValue() ?? "" };
  });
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

// A test that failed with a dialog open leaves the next one a page it can use.
async function closeDialogs(): Promise<void> {
  for (let i = 0; i < 3 && (await page.getByRole("dialog").count()) > 0; i += 1) await page.keyboard.press("Escape");
}

describe("the composer shows the answer and sends what was typed", () => {
  afterEach(closeDialogs);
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
  afterEach(closeDialogs);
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
    await composer.getByTestId("body-line-breaks").getByText("混合：CRLF 10，LF 1").waitFor();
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
    let gaveUp = false;
    const isAnswerToSend = (message: string | Buffer) => {
      if (typeof message !== "string" || sendId === null) return false;
      try {
        return (JSON.parse(message) as { id?: unknown }).id === sendId;
      } catch {
        return false;
      }
    };
    await own.routeWebSocket(/\/ipc/, (socket) => {
      const server = socket.connectToServer();
      socket.onMessage((message) => {
        if (typeof message === "string" && message.includes('"cmd":"send_request"'))
          sendId = (JSON.parse(message) as { id: number }).id;
        server.send(message);
      });
      // Once the page was told the send failed, the sender's own late answer is not passed on.
      server.onMessage((message) => {
        if (gaveUp && isAnswerToSend(message)) return;
        socket.send(message);
      });
      giveUp = () => {
        gaveUp = true;
        socket.send(JSON.stringify({ id: sendId, err: "Failed to send request: timed out" }));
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
