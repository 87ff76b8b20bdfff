// The rule editor's browser tests: one program with its proxy on, an origin
// of the tests' own, and the rules dialog of a main window. `page`, `vantrel`
// and `origin` are live: they follow the window the last helper opened.
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";

import { eventually, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { Origin, recordLoopback } from "./traffic";

const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];

export interface WireRule {
  id: string;
  description: string;
  enabled: boolean;
  builtin?: boolean;
  match?: Record<string, unknown>;
  actions?: Record<string, unknown>[];
}

export let vantrel: Vantrel;
export let origin: Origin;
let browser: Browser;
let context: BrowserContext;
export let page: Page;
let problems: PageProblems;

// The program, origin and browser for the file's tests; each test's page is
// checked for policy violations and errors, then closed.
export function useRulesEditorHarness(): void {
  beforeAll(async () => {
    vantrel = await Vantrel.start({ enabled: true });
    await recordLoopback(vantrel);
    origin = await Origin.start();
    browser = await launchBrowser();
    context = await browser.newContext();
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

export async function rules(): Promise<WireRule[]> {
  return (await vantrel.ok<WireRule[]>("get_forward_rules_config")).filter((r) => !r.builtin);
}

export function toast(text: string): Locator {
  return page.locator("[data-sonner-toast]", { hasText: text }).first();
}

export function editor(): Locator {
  return page.getByTestId("rule-editor");
}

export async function openMain(): Promise<void> {
  ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
}

export async function openRules(): Promise<void> {
  await openMain();
  await page.getByRole("banner").getByRole("button", { name: "Rules", exact: true }).click();
  const dialog = page.getByTestId("rules-dialog");
  await dialog.waitFor();
  await dialog.getByRole("navigation").getByRole("button", { name: "转发规则", exact: true }).click();
  await page.locator(".rule-list").waitFor();
}

// "添加" in the list, then the rule's one request address. The rule is the
// editor's until it is saved.
export async function newRuleFor(url: string, description: string): Promise<string> {
  const shownId = () =>
    page.evaluate(() => document.querySelector(".rule-editor[data-rule-id]")?.getAttribute("data-rule-id") ?? null);
  const before = await shownId();
  await page.locator(".rule-list").getByRole("button", { name: "添加", exact: true }).click();
  const id = await eventually(async () => {
    const shown = await shownId();
    return shown !== null && shown !== before && shown.startsWith("rule_") ? shown : null;
  }, "the new rule in the editor");
  await editor().getByRole("button", { name: "规则描述" }).click();
  const name = editor().getByRole("textbox", { name: "规则描述" });
  await name.fill(description);
  await name.press("Enter");
  const input = editor().getByRole("textbox", { name: "请求地址输入" });
  await input.fill(url);
  await input.press("Enter");
  await editor().getByTestId("address-row").filter({ hasText: url }).waitFor();
  return id;
}

export async function save(id: string): Promise<void> {
  await editor().getByRole("button", { name: /^保存/ }).click();
  await toast(`规则 "${id}" 已保存`).waitFor();
}

export async function pick(trigger: Locator, option: string): Promise<void> {
  await trigger.click();
  await page.getByRole("option", { name: option, exact: true }).click();
}

export async function commit(field: Locator, value: string): Promise<void> {
  await field.fill(value);
  await field.press("Tab");
}

// The page checked and closed, and the rules dialog opened afresh on a new one.
export async function reopenRules(): Promise<void> {
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
  await page.close();
  await openRules();
}

export function stage(name: "Resolve" | "Request Actions" | "Response Actions"): Locator {
  return editor().getByRole("region", { name, exact: true });
}
