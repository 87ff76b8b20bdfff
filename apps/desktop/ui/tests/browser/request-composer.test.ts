import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, freePort, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { curlThrough, Origin, recordLoopback } from "./traffic";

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

afterEach(async () => {
  // The pointer leaves the table: a hovered table holds new rows back.
  await page.mouse.move(0, 0);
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
    // The live event comes first; the stored row just behind it.
    await eventually(async () => (await listSessions()).some((session) => session.url === url), "the row stored");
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

  test("every part of a cURL command arrives, or the import says why not", async () => {
    const url = origin.url("/curl-parts");
    let composer = await importText(`curl '${url}' -u 'user:pa:ss' --compressed -k`);
    await page.locator("[data-sonner-toast]", { hasText: "未导入 cURL 选项 -k/--insecure" }).first().waitFor();
    await composer.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(() => composer.getByTestId("response-status").textContent()).toBe("200 OK");
    const [sent] = arrivals("/curl-parts");
    expect(sent.headers.authorization).toBe(`Basic ${Buffer.from("user:pa:ss").toString("base64")}`);
    expect(sent.headers["accept-encoding"]).toBe("deflate, gzip, br");
    await closeDialog(composer);

    // curl sends -d under its form type: the composer shows and sends the same.
    composer = await importText(`curl -X POST '${origin.url("/curl-data")}' -d '{"a":1}'`);
    const request = composer.getByTestId("composer-request");
    await request.getByRole("tab", { name: /Body/ }).click();
    expect(await request.getByRole("tab", { name: /Body/ }).innerText()).toContain("Raw");
    await composer.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(() => composer.getByTestId("response-status").textContent()).toBe("200 OK");
    const [posted] = arrivals("/curl-data");
    expect(posted.headers["content-type"]).toBe("application/x-www-form-urlencoded");
    expect(posted.body.toString()).toBe('{"a":1}');
    await closeDialog(composer);

    await page.keyboard.press("Control+O");
    const dialog = page.getByRole("dialog", { name: "Import Request" });
    await paste(dialog.getByRole("textbox", { name: "导入内容" }), `curl '${url}' -F 'f=@file' -F 'x=1'`);
    await dialog.getByRole("button", { name: "Import" }).click();
    await dialog
      .locator("[data-sonner-toast]", { hasText: "multipart 表单（-F/--form）无法导入，请求工具只发送文本正文" })
      .waitFor();
    expect(await page.getByRole("dialog", { name: "Send Request" }).count()).toBe(0);
    await closeDialog(dialog);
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
    // The rule is stored with no main window open: the sweep of the window the
    // last test opened runs after it shows, and would otherwise race this one.
    await page.close();
    await vantrel.ok("upsert_forward_rule_config", { rule });
    expect(await temporaryRules()).toEqual(["tmp_retry_bp_left_behind"]);
    await openMain();
    await eventually(async () => (await temporaryRules()).length === 0, "the stale rule removed");
  });
});
