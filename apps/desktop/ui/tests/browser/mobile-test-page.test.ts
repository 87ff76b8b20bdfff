// The command test page against the real program: single calls, arguments
// that are not JSON, the upstream proxy's password kept out of sight, and
// "Run All" over the calls without parameters.
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Locator, Page } from "playwright-core";

import { launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";

let vantrel: Vantrel;
let browser: Browser;
let page: Page;
let problems: PageProblems;

beforeAll(async () => {
  // No GNOME proxy schema: the system-proxy calls use a file of the scratch home.
  vantrel = await Vantrel.start({ enabled: true, env: { XDG_DATA_DIRS: "$HOME/no-schemas" } });
  browser = await launchBrowser();
  ({ page, problems } = await openWindow(await browser.newContext(), vantrel, "main", "/mobile-test"));
  await page.getByRole("heading", { name: "🧪 Mobile API Test" }).waitFor();
});

afterAll(async () => {
  await browser?.close();
  await vantrel?.dispose();
});

afterEach(() => {
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
});

function item(command: string): Locator {
  return page.getByTestId(`item-${command}`);
}

async function run(command: string): Promise<{ state: string; text: string }> {
  await item(command).getByRole("button", { name: "▶ Run" }).click();
  const result = page.getByTestId(`result-${command}`);
  await result.waitFor();
  return { state: (await result.getAttribute("data-state")) ?? "", text: await result.innerText() };
}

describe("the command test page", () => {
  test("a call answers with its JSON; the heading counts it", async () => {
    await page.getByText("Total: 67").waitFor();
    const answer = await run("get_config");
    expect(answer.state).toBe("ok");
    expect(answer.text).toContain("✓ Success");
    expect(answer.text).toContain(`"port": ${vantrel.proxyPort}`);
    await page.getByText("✓ 1", { exact: true }).waitFor();
  });

  test("arguments that are not JSON fail with the parameter's name, and the backend is not called", async () => {
    const before = await vantrel.ok<unknown[]>("get_forward_rules_config");
    await item("update_forward_rules_config").getByRole("textbox").fill("[1,");
    const answer = await run("update_forward_rules_config");
    expect(answer.state).toBe("error");
    expect(answer.text).toContain("✗ Error");
    expect(answer.text).toMatch(/参数 rules 不是有效的 JSON：/);
    expect(await vantrel.ok<unknown[]>("get_forward_rules_config")).toEqual(before);

    await item("upsert_forward_rule_config").getByRole("textbox").fill("[]");
    expect((await run("upsert_forward_rule_config")).text).toContain("参数 rule 必须是 JSON 对象");
    await page.getByText("✗ 2", { exact: true }).waitFor();
  });

  test("a backend error shows its own text", async () => {
    await item("get_session_detail").getByRole("textbox").fill("no-such-session");
    const answer = await run("get_session_detail");
    expect(answer.state).toBe("error");
    expect(answer.text.replace("✗ Error", "").trim()).not.toBe("");
  });

  test("the upstream proxy's password is shown masked", async () => {
    await vantrel.ok("update_upstream", {
      downstreamConfig: {
        proxy_type: "Http",
        host: "127.0.0.1",
        port: 3128,
        auth: { username: "alice", password: "hunter2-secret" },
        tls_insecure: false,
        force_downstream_dns: false,
        enabled: false,
      },
    });
    const texts: string[] = [];
    for (const command of ["get_config", "get_downstream_rules_store", "get_vantrel_dat_store_schema"])
      texts.push((await run(command)).text);
    const all = texts.join("\n");
    expect(all).toContain('"username": "alice"');
    expect(all).toContain('"password": "••••••"');
    expect(all).not.toContain("hunter2-secret");
  });

  test("Run All calls the items without parameters, in order, and Clear resets", async () => {
    await page.getByRole("button", { name: "✕ Clear" }).click();
    await page.getByText("✓ 0", { exact: true }).waitFor();
    await page.getByRole("button", { name: "▶ Run All (no params)" }).click();
    // The last item without parameters is the last subscription.
    await page.getByTestId("result-subscribe_breakpoint_events").waitFor({ timeout: 30000 });
    expect(await page.getByText(/^⏳/).count()).toBe(0);
    // Items with parameters were left alone, and so was the exit.
    for (const command of ["set_proxy_paused", "get_session_detail", "update_config", "confirm_exit"]) {
      expect(await page.getByTestId(`result-${command}`).count()).toBe(0);
    }
    const subscription = await page.getByTestId("result-subscribe_session_events").innerText();
    expect(subscription).toContain('"subscribed": true');
    expect(subscription).toContain('"eventsCollected"');
    // The program is still there to answer.
    expect(await vantrel.ok<number>("get_active_connections_count")).toBeTypeOf("number");

    await page.getByRole("button", { name: "✕ Clear" }).click();
    await page.getByText("✓ 0", { exact: true }).waitFor();
    expect(await page.getByTestId(/^result-/).count()).toBe(0);
  });
});
