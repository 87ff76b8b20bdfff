import { execFile } from "node:child_process";

import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { curlThrough, Origin, recordLoopback } from "./traffic";

// The headless program does not offer these shell plug-ins yet; the frame logs their absence.
const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];
const BLUE = "rgba(37, 99, 235, 0.16)";

interface Summary {
  id: string;
  url: string;
  method: string;
  is_pinned: boolean;
  is_important: boolean;
  note?: string | null;
  colors?: string | null;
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
  const reply = await vantrel.ok<{ sessions: Summary[] }>("list_sessions", { filter });
  return reply.sessions;
}

async function backendRow(path: string): Promise<Summary | undefined> {
  return (await listSessions()).find((session) => new URL(session.url).pathname === path);
}

async function openMain(): Promise<void> {
  ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
  await page.locator('[role="row"][data-session-id]').first().waitFor();
}

function rowFor(path: string): Locator {
  return page.locator('[role="row"][data-session-id]').filter({ hasText: origin.url(path) });
}

async function openMenu(path: string): Promise<Locator> {
  await rowFor(path).locator('[role="gridcell"]').first().click({ button: "right" });
  const menu = page.getByTestId("session-context-menu");
  await menu.waitFor();
  return menu;
}

async function choose(path: string, ...items: string[]): Promise<void> {
  await openMenu(path);
  const last = items.pop() as string;
  for (const sub of items) await page.getByRole("menuitem", { name: sub, exact: true }).click();
  await page.getByRole("menuitem", { name: last, exact: true }).click();
}

// Runs a copied cURL command in a POSIX shell, as a user pastes it.
function replay(command: string): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    execFile(
      "/bin/sh",
      ["-c", `${command} -sS -o /dev/null --noproxy ''`],
      { env: { PATH: process.env.PATH } },
      (error, _out, stderr) => (error ? reject(new Error(stderr || error.message)) : resolve()),
    );
  });
}

function toast(text: string): Locator {
  return page.locator("[data-sonner-toast]", { hasText: text });
}

beforeAll(async () => {
  vantrel = await Vantrel.start({ enabled: true });
  await recordLoopback(vantrel);
  origin = await Origin.start();
  browser = await launchBrowser();
  context = await browser.newContext();
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  // The "高亮" and "备注" columns are not shown by default.
  await context.addInitScript(() => {
    if (window.localStorage.getItem("vantrel-column-config") === null) {
      window.localStorage.setItem(
        "vantrel-column-config",
        JSON.stringify([
          { key: "colors", visible: true },
          { key: "notes", visible: true },
        ]),
      );
    }
  });
  for (const path of ["/marked", "/kept", "/tinted", "/plain-1", "/plain-2", "/gone"])
    await curlThrough(vantrel.proxyPort, origin.url(path));
  await curlThrough(vantrel.proxyPort, origin.url("/post"), [
    "-X",
    "POST",
    "-H",
    "X-Trace: it's 'quoted'",
    "-H",
    "X-Name: 名前",
  ]);
  await eventually(async () => (await listSessions()).length >= 7, "the seven sessions recorded");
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

describe("the session row actions", () => {
  test("pin, colour and note are stored by the backend and shown at once, also after a reload", async () => {
    await choose("/marked", "置顶");
    await eventually(async () => (await backendRow("/marked"))?.is_pinned === true, "the backend's pin");

    await choose("/marked", "高亮", "蓝色");
    await eventually(async () => (await backendRow("/marked"))?.colors === BLUE, "the backend's colour");
    await expect
      .poll(() => rowFor("/marked").getByTestId("session-color-cell").getAttribute("aria-label"))
      .toBe("蓝色");

    await rowFor("/marked").getByTestId("session-notes-cell").click();
    const editor = page.getByPlaceholder("添加备注...");
    await editor.fill("  登录接口  ");
    await editor.press("Control+Enter");
    await editor.waitFor({ state: "hidden" });
    await eventually(async () => (await backendRow("/marked"))?.note === "登录接口", "the backend's note");
    await expect.poll(() => rowFor("/marked").getByTestId("session-notes-cell").textContent()).toBe("登录接口");

    await openMenu("/marked");
    await page.getByRole("menuitem", { name: "取消置顶", exact: true }).waitFor();
    await page.keyboard.press("Escape");

    await page.reload();
    await rowFor("/marked").waitFor();
    expect(await rowFor("/marked").getByTestId("session-color-cell").getAttribute("aria-label")).toBe("蓝色");
    expect(await rowFor("/marked").getByTestId("session-notes-cell").textContent()).toBe("登录接口");
    await openMenu("/marked");
    await page.getByRole("menuitem", { name: "取消置顶", exact: true }).waitFor();
    await page.keyboard.press("Escape");
  });

  test("copy as cURL puts the multi-line command on the clipboard, and it replays the request through the proxy", async () => {
    await choose("/post", "复制为 cURL");
    await toast("cURL 已复制").waitFor();
    const command = await page.evaluate(() => navigator.clipboard.readText());
    const lines = command.split("\n");
    expect(lines[0]).toBe("curl \\");
    expect(lines).toContain("  -X POST \\");
    expect(lines).toContain(`  '${origin.url("/post")}' \\`);
    expect(lines).toContain("  -H 'X-Trace: it'\\''s '\\''quoted'\\''' \\");
    expect(lines).toContain("  --compressed \\");
    expect(lines.at(-1)).toBe(`  --proxy 'http://127.0.0.1:${vantrel.proxyPort}'`);

    const before = origin.requests.length;
    await replay(command);
    const replayed = origin.requests.slice(before);
    expect(replayed).toHaveLength(1);
    expect(replayed[0]).toMatchObject({ method: "POST", url: "/post" });
    expect(replayed[0].headers["x-trace"]).toBe("it's 'quoted'");
    expect(Buffer.from(replayed[0].headers["x-name"] as string, "latin1").toString("utf8")).toBe("名前");
  });

  test("copy as cURL of a row whose body is not held in memory carries the stored body", async () => {
    const body = "a=1&b='two'&c=三";
    await curlThrough(vantrel.proxyPort, origin.url("/posted"), ["-X", "POST", "--data-binary", body]);
    await rowFor("/posted").waitFor();
    // Another row is the selected one: this row keeps no body in memory.
    await rowFor("/plain-2").click();
    // The toast of the copy before has gone.
    await toast("cURL 已复制").first().waitFor({ state: "detached", timeout: 8000 });
    await choose("/posted", "复制为 cURL");
    await toast("cURL 已复制").waitFor();
    const command = await page.evaluate(() => navigator.clipboard.readText());
    expect(command.split("\n")).toContain("  --data 'a=1&b='\\''two'\\''&c=三' \\");
    const before = origin.requests.length;
    await replay(command);
    const replayed = origin.requests.slice(before);
    expect(replayed).toHaveLength(1);
    expect(replayed[0]).toMatchObject({ method: "POST", url: "/posted" });
    expect(replayed[0].body.toString("utf8")).toBe(body);
  });

  test("delete removes the row and the backend's record", async () => {
    const id = await rowFor("/gone").getAttribute("data-session-id");
    // A right click on another row while a menu is open moves the menu there.
    await openMenu("/plain-1");
    await openMenu("/gone");
    expect(await page.getByTestId("session-context-menu").count()).toBe(1);
    await page.getByRole("menuitem", { name: "删除记录", exact: true }).click();
    await rowFor("/gone").waitFor({ state: "detached" });
    await rowFor("/plain-1").waitFor();
    expect((await listSessions()).some((session) => session.id === id)).toBe(false);
    expect((await vantrel.call("get_session_detail", { sessionId: id })).status).not.toBe(200);
  });

  test("clean-up keeps the saved rows and confirms with 清理成功", async () => {
    await choose("/kept", "保存");
    await eventually(async () => (await backendRow("/kept"))?.is_important === true, "the backend's saved flag");

    // The colour cell's own palette, on hover.
    await rowFor("/tinted").getByTestId("session-color-cell").hover();
    await page.getByTestId("session-color-card").getByTitle("绿色").click();
    await eventually(
      async () => (await backendRow("/tinted"))?.colors === "rgba(22, 163, 74, 0.16)",
      "the backend's colour from the cell",
    );
    // The row shows it once the answer reached the page, which may be after the backend stored it.
    await expect
      .poll(() => rowFor("/tinted").getByTestId("session-color-cell").getAttribute("aria-label"))
      .toBe("绿色");

    await page.getByRole("button", { name: "清理" }).click();
    await page.getByText("确定要清理所有记录吗？").waitFor();
    await page.getByRole("button", { name: "确定" }).click();
    await toast("清理成功").waitFor();

    await rowFor("/plain-1").waitFor({ state: "detached" });
    await rowFor("/plain-2").waitFor({ state: "detached" });
    await rowFor("/marked").waitFor();
    await rowFor("/kept").waitFor();
    await rowFor("/tinted").waitFor();
    const paths = (await listSessions()).map((session) => new URL(session.url).pathname).sort();
    expect(paths).toEqual(["/kept", "/marked", "/tinted"]);
  });
  // The program drops the unkept sessions when it exits, so this comes last.
  test("the marks survive a restart of the program", async () => {
    expect(problems.errors).toEqual([]);
    await page.close();
    await vantrel.stop();
    await vantrel.launch();
    await openMain();
    expect(await backendRow("/marked")).toMatchObject({ is_pinned: true, colors: BLUE, note: "登录接口" });
    expect(await backendRow("/kept")).toMatchObject({ is_important: true });
    await rowFor("/marked").waitFor();
    expect(await rowFor("/marked").getByTestId("session-color-cell").getAttribute("aria-label")).toBe("蓝色");
    expect(await rowFor("/marked").getByTestId("session-notes-cell").textContent()).toBe("登录接口");
    expect(await rowFor("/tinted").getByTestId("session-color-cell").getAttribute("aria-label")).toBe("绿色");
    await openMenu("/kept");
    await page.getByRole("menuitem", { name: "取消保存", exact: true }).waitFor();
    await page.keyboard.press("Escape");
  });
});
