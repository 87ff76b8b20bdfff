// The screens the README shows, taken from the real program with real traffic.
// They are written to VANTREL_SCREENSHOTS when it is set (the README's copies
// live in docs/screens), else to a scratch folder; either way each screen must
// show what the README says it shows.
import { mkdirSync, mkdtempSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";

import { launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { curlThrough } from "./traffic";

const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];

const outDir = process.env.VANTREL_SCREENSHOTS
  ? resolve(process.env.VANTREL_SCREENSHOTS)
  : mkdtempSync(join(tmpdir(), "vantrel-screens-"));

// Made-up hosts answered by a rule of the proxy itself: the screenshots show
// plausible traffic and nothing leaves the machine.
const DEMO_RULE = {
  id: "demo-api",
  description: "Stub the demo API",
  enabled: true,
  match: { domains: [{ type: "wildcard", value: "*.example.test" }] },
  actions: [
    {
      type: "forward",
      subType: "content",
      content: JSON.stringify({
        ok: true,
        items: [
          { id: 1, name: "alpha" },
          { id: 2, name: "beta" },
        ],
      }),
      mimeType: "application/json",
      statusCode: 200,
    },
  ],
};

// A request held for the breakpoints window's screen.
const HOLD_RULE = {
  id: "demo-hold",
  description: "Hold checkout requests",
  enabled: true,
  stopAfterMatched: false,
  match: { domains: [{ type: "exact", value: "api.example.test" }], path: { type: "exact", value: "/v1/checkout" } },
  actions: [
    {
      type: "breakpoint",
      id: null,
      enabled: true,
      mode: "request",
      timeoutSec: 120,
      condition: null,
      priority: null,
      preset: null,
    },
  ],
};

const TRAFFIC: { url: string; args?: string[] }[] = [
  { url: "http://api.example.test/v1/users?page=1" },
  { url: "http://api.example.test/v1/users/42" },
  {
    url: "http://api.example.test/v1/orders",
    args: ["-X", "POST", "-H", "content-type: application/json", "--data", '{"item":7,"qty":2}'],
  },
  { url: "http://cdn.example.test/assets/app.js" },
  { url: "http://cdn.example.test/assets/logo.png" },
  { url: "http://auth.example.test/oauth/token", args: ["-X", "POST", "--data", "grant_type=client_credentials"] },
  { url: "http://api.example.test/v1/search?q=proxy" },
  { url: "http://metrics.example.test/collect", args: ["-X", "PUT", "--data", "cpu=0.42"] },
  { url: "http://api.example.test/v1/users/42/avatar" },
  { url: "http://api.example.test/v1/health" },
];

let vantrel: Vantrel;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let problems: PageProblems;

beforeAll(async () => {
  mkdirSync(outDir, { recursive: true });
  vantrel = await Vantrel.start({ enabled: true });
  await vantrel.ok("upsert_forward_rule_config", { rule: HOLD_RULE });
  await vantrel.ok("upsert_forward_rule_config", { rule: DEMO_RULE });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1440, height: 860 }, deviceScaleFactor: 1 });
  ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
  await page.getByTestId("request-table").waitFor();
  for (const request of TRAFFIC) {
    const reply = await curlThrough(vantrel.proxyPort, request.url, request.args ?? []);
    expect(reply.status).toBe(200);
  }
});

afterAll(async () => {
  await browser?.close();
  await vantrel?.dispose();
});

async function shoot(target: Page, name: string): Promise<void> {
  const file = join(outDir, `${name}.png`);
  await target.screenshot({ path: file });
  expect(statSync(file).size).toBeGreaterThan(10_000);
}

describe("the README's screens", () => {
  test("the session screen with live traffic and an open inspector", async () => {
    const rows = page.locator('[role="row"][data-session-id]');
    await expect.poll(() => rows.count(), { timeout: 15000 }).toBeGreaterThanOrEqual(TRAFFIC.length);
    await rows.filter({ hasText: "/v1/orders" }).first().click();
    await page.getByText("application/json").first().waitFor();
    const response = page.getByRole("region", { name: "Response" });
    await response.getByRole("tab", { name: "Body", exact: true }).click();
    await response.locator(".view-lines").getByText("alpha").first().waitFor({ timeout: 15000 });
    await page.waitForTimeout(300);
    await shoot(page, "sessions");
    expect(problems.violations).toEqual([]);
    expect(problems.errors).toEqual([]);
  });

  test("the rules dialog with the demo rule open in the editor", async () => {
    await page.getByRole("banner").getByRole("button", { name: "Rules", exact: true }).click();
    const dialog = page.getByTestId("rules-dialog");
    await dialog.waitFor();
    await dialog.locator(".rule-list").getByText(DEMO_RULE.description).first().click();
    await page.locator(`[data-testid="rule-editor"][data-rule-id="${DEMO_RULE.id}"]`).waitFor();
    await page.waitForTimeout(500);
    await shoot(page, "rules");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(problems.errors).toEqual([]);
  });

  test("the breakpoints window holding a request", async () => {
    const held = curlThrough(vantrel.proxyPort, "http://api.example.test/v1/checkout", [
      "-X",
      "POST",
      "-H",
      "content-type: application/json",
      "--data",
      '{"cart":"c-1029","total":42.5}',
    ]);
    const bp = await openWindow(context, vantrel, "breakpoints", "/breakpoints", SHELL_NOT_YET);
    await bp.page.locator(".bp-card").first().waitFor({ timeout: 15000 });
    await bp.page.getByText("/v1/checkout").first().waitFor();
    await bp.page.setViewportSize({ width: 1100, height: 680 });
    await bp.page.waitForTimeout(500);
    await shoot(bp.page, "breakpoints");
    const hits = await vantrel.ok<{ hit_id: string }[]>("get_pending_breakpoint_hits");
    for (const hit of hits)
      await vantrel.ok("resolve_breakpoint", { decision: { hit_id: hit.hit_id, action: "continue" } });
    expect((await held).status).toBe(200);
    expect(bp.problems.errors).toEqual([]);
  });
});
