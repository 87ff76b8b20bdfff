// What the settings window's test files share: one program and one browser
// per file, a window opened with the commands it sends recorded, and the
// stored files the tests read back.
import { readFileSync } from "node:fs";

import { afterAll, beforeAll, expect } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";

import { launchBrowser, watchPage, Vantrel } from "./harness";
import type { PageProblems } from "./harness";

export let vantrel: Vantrel;
export let browser: Browser;

// Starts the file's program (the proxy enabled) and browser, and ends them
// after its last test.
export function startSettingsProgram(): void {
  beforeAll(async () => {
    vantrel = await Vantrel.start({ enabled: true });
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await vantrel?.dispose();
  });
}

export interface Window {
  page: Page;
  problems: PageProblems;
  // The commands the page sent over its socket, in order.
  sent: string[];
}

export async function openPage(context: BrowserContext, label: string, route: string): Promise<Window> {
  const page = await context.newPage();
  const problems: PageProblems = { violations: [], errors: [] };
  await watchPage(page, problems);
  const sent: string[] = [];
  page.on("websocket", (socket) => {
    socket.on("framesent", ({ payload }) => {
      if (typeof payload !== "string") return;
      try {
        const message = JSON.parse(payload) as { cmd?: unknown };
        if (typeof message.cmd === "string") sent.push(message.cmd);
      } catch {
        // Not a call.
      }
    });
  });
  await page.goto(vantrel.pageUrl(label, route));
  return { page, problems, sent };
}

export async function openSettings(context: BrowserContext, label = "settings"): Promise<Window> {
  const window = await openPage(context, label, "settings");
  await window.page.getByRole("tab").first().waitFor();
  return window;
}

export function expectClean(...windows: Window[]): void {
  for (const { problems } of windows) {
    expect(problems.violations).toEqual([]);
    expect(problems.errors).toEqual([]);
  }
}

export function toasts(page: Page, text: string) {
  return page.locator("[data-sonner-toast]", { hasText: text });
}

export async function configuredPort(): Promise<number> {
  return (await vantrel.ok<{ port: number }>("get_config")).port;
}

// How long a stored file may take to show a change: a save reaches the disk
// through fsync, which a busy disk can hold for seconds.
export const STORED = { timeout: 10000 };

export function preferences(): Record<string, unknown> {
  return JSON.parse(readFileSync(vantrel.preferenceFile, "utf8")) as Record<string, unknown>;
}

export function proxySettings(): Record<string, unknown> {
  return vantrel.readSettings().proxyConfig as Record<string, unknown>;
}
