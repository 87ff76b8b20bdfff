import { afterAll, afterEach, beforeAll, expect } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { Origin, recordLoopback } from "./traffic";

export const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];

export interface WireRule {
  builtin?: boolean;
  id: string;
  description: string;
  enabled: boolean;
  match?: Record<string, unknown>;
  actions?: Record<string, unknown>[];
}

export let vantrel: Vantrel;
export let origin: Origin;
export let browser: Browser;
export let context: BrowserContext;
export let page: Page;
export let problems: PageProblems;

export const answer = (id: string, content: string): WireRule => ({
  id,
  description: `answers ${content}`,
  enabled: true,
  match: { domains: [{ type: "exact", value: "127.0.0.1" }], path: { type: "exact", value: "/api" } },
  actions: [{ type: "forward", subType: "content", content, mimeType: "text/plain", statusCode: 200 }],
});

// The user's rules, without the program's built-in one.
export async function rules(target: Vantrel = vantrel): Promise<WireRule[]> {
  return (await target.ok<(WireRule & { builtin?: boolean })[]>("get_forward_rules_config")).filter((r) => !r.builtin);
}

export function toast(text: string): Locator {
  return page.locator("[data-sonner-toast]", { hasText: text }).first();
}

export async function openRules(target: Vantrel, section: string, allowedErrors: RegExp[] = []): Promise<void> {
  ({ page, problems } = await openWindow(context, target, "main", "/", [...SHELL_NOT_YET, ...allowedErrors]));
  await page.getByRole("banner").getByRole("button", { name: "Rules", exact: true }).click();
  const dialog = page.getByTestId("rules-dialog");
  await dialog.waitFor();
  await dialog.getByRole("navigation").getByRole("button", { name: section, exact: true }).click();
}

export function row(description: string): Locator {
  return page.getByTestId("rule-row").filter({ hasText: description });
}

// The shared program, origin and browser of the rule list's tests, and the
// page each test opens, checked for problems after it.
export function useRulesListHarness(): void {
  beforeAll(async () => {
    vantrel = await Vantrel.start({ enabled: true });
    await recordLoopback(vantrel);
    origin = await Origin.start();
    browser = await launchBrowser();
    context = await browser.newContext({ acceptDownloads: true });
  });

  afterAll(async () => {
    await browser?.close();
    await vantrel?.dispose();
    await origin?.stop();
  });

  afterEach(async () => {
    expect(problems.violations).toEqual([]);
    expect(problems.errors).toEqual([]);
    await page?.close();
  });
}
