import { afterAll, afterEach, beforeAll, expect } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { Origin, recordLoopback } from "./traffic";

// The headless program does not offer these shell plug-ins yet; the frame logs their absence.
export const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];

export interface PendingHit {
  hit_id: string;
  session_id?: string | null;
  stage: string;
}

export let vantrel: Vantrel;
export let origin: Origin;
export let second: Origin;
export let browser: Browser;
export let context: BrowserContext;
export let page: Page;
export let problems: PageProblems;

export function breakpointRule(id: string, path: string, mode: "request" | "response", timeoutSec: number) {
  return {
    id,
    description: `Breakpoint on ${path}`,
    enabled: true,
    stopAfterMatched: false,
    match: { domain: { type: "exact", value: "127.0.0.1" }, path: { type: "exact", value: path } },
    actions: [
      { type: "breakpoint", id: null, enabled: true, mode, timeoutSec, condition: null, priority: null, preset: null },
    ],
  };
}

export async function pending(): Promise<PendingHit[]> {
  return vantrel.ok<PendingHit[]>("get_pending_breakpoint_hits");
}

export async function heldHit(): Promise<PendingHit> {
  return eventually(async () => (await pending())[0], "a held hit");
}

export function card(on: Page = page): Locator {
  return on.locator(".bp-card");
}

export function headersBox(on: Page = page, stage = "请求头"): Locator {
  return on.getByRole("textbox", { name: `${stage} Headers（可编辑）` });
}

export async function appendHeaders(lines: string, on: Page = page): Promise<void> {
  const box = headersBox(on);
  const current = await box.inputValue();
  await box.fill(`${current}\n${lines}`);
}

export async function chooseFromMenu(item: RegExp, on: Page = page): Promise<void> {
  await on.getByRole("button", { name: "更多操作" }).click();
  await on.getByRole("menuitem", { name: item }).click();
}

// The shared program, origins and breakpoints window of the breakpoint tests;
// nothing is left held after a test.
export function useBreakpointsHarness(): void {
  beforeAll(async () => {
    vantrel = await Vantrel.start({ enabled: true });
    await recordLoopback(vantrel);
    origin = await Origin.start();
    second = await Origin.start();
    for (const rule of [
      breakpointRule("bp_held", "/held", "request", 30),
      breakpointRule("bp_short", "/short", "request", 2),
      breakpointRule("bp_bytes", "/resp-bytes", "response", 30),
    ]) {
      await vantrel.ok("upsert_forward_rule_config", { rule });
    }
    origin.route("/resp-bytes", (_request, response) => {
      response.writeHead(200, { "content-type": "application/octet-stream" });
      response.end(Buffer.from(Array.from({ length: 64 }, (_, i) => i)));
    });
    browser = await launchBrowser();
    context = await browser.newContext({ viewport: { width: 1100, height: 800 } });
    ({ page, problems } = await openWindow(context, vantrel, "breakpoints", "/breakpoints", SHELL_NOT_YET));
    await page.getByText("暂无断点").waitFor();
  });

  afterAll(async () => {
    await browser?.close();
    await origin?.stop();
    await second?.stop();
    await vantrel?.dispose();
  });

  afterEach(async () => {
    expect(problems.violations).toEqual([]);
    expect(problems.errors).toEqual([]);
    // Nothing left held for the next test.
    for (const hit of await pending())
      await vantrel.call("resolve_breakpoint", { decision: { hit_id: hit.hit_id, action: "continue", patch: null } });
    origin.requests.length = 0;
    second.requests.length = 0;
  });
}
