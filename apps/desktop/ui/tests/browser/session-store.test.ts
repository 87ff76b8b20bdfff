// The session store against the real program: sessions recorded before the
// main window opened are loaded, and sessions recorded while it is open reach
// it through the live events. Until the table shows rows, what the store holds
// is seen through the exit request: with an unsaved session loaded the main
// window asks first ("确认退出"); with none it lets the program end at once.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";

import { eventually, launchBrowser, Vantrel, watchPage } from "./harness";
import type { PageProblems } from "./harness";
import { curlThrough, Origin, recordLoopback } from "./traffic";

let vantrel: Vantrel;
let origin: Origin;
let browser: Browser;
let context: BrowserContext;

beforeAll(async () => {
  origin = await Origin.start();
  vantrel = await Vantrel.start({ enabled: true });
  await recordLoopback(vantrel);
  browser = await launchBrowser();
  context = await browser.newContext();
});

afterAll(async () => {
  await context?.close();
  await browser?.close();
  await vantrel?.dispose();
  await origin?.stop();
});

// The page's socket traffic: the command calls it sent and what came back.
class Frames {
  sent: string[] = [];
  received: string[] = [];
  constructor(page: Page) {
    page.on("websocket", (socket) => {
      socket.on("framesent", (frame) => this.sent.push(String(frame.payload)));
      socket.on("framereceived", (frame) => this.received.push(String(frame.payload)));
    });
  }
  clear(): void {
    this.sent = [];
    this.received = [];
  }
  // The answer to the page's first call of `cmd` since the last clear.
  async reply(cmd: string): Promise<{ ok?: unknown; err?: unknown }> {
    return eventually(async () => {
      const call = this.sent
        .map((text) => JSON.parse(text) as { id?: number; cmd?: string })
        .find((m) => m.cmd === cmd);
      if (call?.id === undefined) return null;
      const answer = this.received
        .map((text) => JSON.parse(text) as { id?: number; ok?: unknown; err?: unknown })
        .find((m) => m.id === call.id);
      return answer ?? null;
    }, `the answer to ${cmd}`);
  }
  // A push of `type` for the session of `url`, which a completion may name
  // only by the session's id, as its start gave it.
  async pushed(type: string, url: string): Promise<void> {
    // A push carries one event, or the events queued together as an array.
    type Event = { type?: string; data?: { session_id?: string } };
    await eventually(async () => {
      const events = this.received
        .filter((text) => text.includes('"type":"Session'))
        .flatMap((text) => {
          const message = (JSON.parse(text) as { message?: Event | Event[] }).message;
          return Array.isArray(message) ? message : message ? [message] : [];
        })
        .map((event) => ({ event, text: JSON.stringify(event) }));
      const ids = events
        .filter(({ event, text }) => event.type === "SessionStarted" && text.includes(url))
        .map(({ event }) => event.data?.session_id)
        .filter((id): id is string => typeof id === "string");
      return events.some(
        ({ event, text }) =>
          event.type === type && (text.includes(url) || ids.some((id) => text.includes(`"session_id":"${id}"`))),
      );
    }, `${type} of ${url}`);
  }
}

async function nextFrame(page: Page): Promise<void> {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// Asks to exit until the main window answers; an unsaved session held makes
// it ask first, which a user then cancels.
async function exitIsConfirmedFirst(page: Page): Promise<void> {
  const dialog = page.getByRole("alertdialog");
  await eventually(async () => {
    await vantrel.ok("plugin:event|emit", { event: "app-exit-requested" });
    return dialog
      .getByText("确认退出")
      .first()
      .isVisible({ timeout: 300 })
      .catch(() => false);
  }, "the exit confirmation");
  await dialog.getByRole("button", { name: "取消" }).click();
  await dialog.waitFor({ state: "hidden" });
  expect((await vantrel.call("get_proxy_running")).status).toBe(200);
}

let page: Page;
let problems: PageProblems;
let frames: Frames;

test("a session recorded before the window opened is loaded from the first page", async () => {
  const before = origin.url("/json?before=1");
  expect((await curlThrough(vantrel.proxyPort, before)).status).toBe(200);
  await eventually(
    async () => JSON.stringify(await vantrel.ok("list_sessions", { filter: null })).includes(before),
    "the session to be stored",
  );

  // The main window, its socket watched from the start.
  page = await context.newPage();
  problems = { violations: [], errors: [] };
  await watchPage(page, problems);
  frames = new Frames(page);
  await page.goto(vantrel.pageUrl("main", "/"));
  await page.locator(".toolbar").waitFor();

  const listed = await frames.reply("list_sessions");
  expect(JSON.stringify(listed.ok)).toContain(before);
  expect((await frames.reply("list_connections")).err).toBeUndefined();
  expect((await frames.reply("get_domain_stats")).err).toBeUndefined();
  expect((await frames.reply("subscribe_session_events")).err).toBeUndefined();
  await exitIsConfirmedFirst(page);
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
});

test("a session recorded while the window is open reaches it through the live events", async () => {
  await vantrel.ok("clear_sessions");
  frames.clear();
  await page.reload();
  await page.locator(".toolbar").waitFor();
  // The reload starts from an empty list and is subscribed before the request.
  expect((await frames.reply("list_sessions")).ok).toMatchObject({ sessions: [], total: 0 });
  expect((await frames.reply("subscribe_session_events")).err).toBeUndefined();

  const live = origin.url("/json?live=1");
  expect((await curlThrough(vantrel.proxyPort, live)).status).toBe(200);
  await frames.pushed("SessionStarted", live);
  await frames.pushed("SessionCompleted", live);
  await nextFrame(page);
  await exitIsConfirmedFirst(page);
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
});
