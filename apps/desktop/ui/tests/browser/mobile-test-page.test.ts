// The command test page against the real program: single calls, arguments
// that are not JSON, the upstream proxy's password kept out of sight, and
// "Run All" over the calls without parameters.
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Locator, Page } from "playwright-core";

import { eventually, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import { curlThrough, Origin, recordLoopback } from "./traffic";

let vantrel: Vantrel;
let origin: Origin;
let browser: Browser;
let page: Page;
let problems: PageProblems;

beforeAll(async () => {
  // No GNOME proxy schema: the system-proxy calls use a file of the scratch home.
  vantrel = await Vantrel.start({ enabled: true, env: { XDG_DATA_DIRS: "$HOME/no-schemas" } });
  origin = await Origin.start();
  await recordLoopback(vantrel);
  browser = await launchBrowser();
  ({ page, problems } = await openWindow(await browser.newContext(), vantrel, "main", "/mobile-test"));
  await page.getByRole("heading", { name: "🧪 Mobile API Test" }).waitFor();
});

afterAll(async () => {
  await browser?.close();
  await origin?.stop();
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

  test("Run All asks first, and leaves out what deletes data or changes the system; Clear resets", async () => {
    await curlThrough(vantrel.proxyPort, origin.url("/kept-by-run-all"));
    const recorded = async () =>
      (await vantrel.ok<{ sessions: { url: string }[] }>("list_sessions", { filter: null })).sessions.some((row) =>
        row.url.endsWith("/kept-by-run-all"),
      );
    // A row is written just behind its answer.
    await eventually(recorded, "the session recorded");
    await page.getByRole("button", { name: "✕ Clear" }).click();
    await page.getByText("✓ 0", { exact: true }).waitFor();

    // Cancelled: nothing runs.
    await page.getByRole("button", { name: "▶ Run All (no params)" }).click();
    const ask = page.getByRole("alertdialog", { name: "Run all commands without parameters?" });
    await ask.waitFor();
    const asked = await ask.innerText();
    for (const command of ["clear_sessions", "clear_unsaved_sessions", "install_root_ca", "disable_system_proxy"])
      expect(asked).toContain(command);
    await ask.getByRole("button", { name: "Cancel" }).click();
    await ask.waitFor({ state: "detached" });
    expect(await page.getByTestId(/^result-/).count()).toBe(0);

    await page.getByRole("button", { name: "▶ Run All (no params)" }).click();
    await ask.getByRole("button", { name: "Run", exact: true }).click();
    // The last item without parameters is the last subscription.
    await page.getByTestId("result-subscribe_breakpoint_events").waitFor({ timeout: 30000 });
    expect(await page.getByText(/^⏳/).count()).toBe(0);
    // Items with parameters were left alone, and so was the exit.
    for (const command of [
      "set_proxy_paused",
      "get_session_detail",
      "update_config",
      "confirm_exit",
      "stop_proxy",
      "restart_proxy",
      "disable_system_proxy",
      "install_root_ca",
      "clear_sessions",
      "clear_unsaved_sessions",
    ]) {
      expect(await page.getByTestId(`result-${command}`).count()).toBe(0);
    }
    expect(await page.getByTestId("result-get_proxy_paused").getAttribute("data-state")).toBe("ok");
    // The recorded session and the proxy are still there.
    expect(await recorded()).toBe(true);
    expect(await vantrel.ok<boolean>("get_proxy_running")).toBe(true);
    const subscription = await page.getByTestId("result-subscribe_session_events").innerText();
    expect(subscription).toContain('"subscribed": true');
    expect(subscription).toContain('"eventsCollected"');
    // The program is still there to answer.
    expect(await vantrel.ok<number>("get_active_connections_count")).toBeTypeOf("number");

    await page.getByRole("button", { name: "✕ Clear" }).click();
    await page.getByText("✓ 0", { exact: true }).waitFor();
    expect(await page.getByTestId(/^result-/).count()).toBe(0);
  });

  test("byte results read as text or hex; a megabyte shows its start fast, and all of it when asked", async () => {
    await curlThrough(vantrel.proxyPort, origin.url("/size?n=1048576"));
    await curlThrough(vantrel.proxyPort, origin.url("/bytes?n=40"));
    // Rows are written just behind their answers: wait for both.
    const sessions = await eventually(async () => {
      const rows = (await vantrel.ok<{ sessions: { id: string; url: string }[] }>("list_sessions", { filter: null }))
        .sessions;
      const both = ["/size?n=1048576", "/bytes?n=40"].every((path) => rows.some((row) => row.url.endsWith(path)));
      return both && rows;
    }, "both sessions recorded");
    const idOf = (path: string) => sessions.find((row) => row.url.endsWith(path))?.id ?? "";

    const body = item("get_session_body");
    await body.getByRole("textbox", { name: "get_session_body sessionId" }).fill(idOf("/bytes?n=40"));
    await body.getByRole("textbox", { name: "get_session_body bodyType" }).fill("Response");
    const hex = await run("get_session_body");
    expect(hex.state).toBe("ok");
    expect(hex.text).toContain("00000000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
    expect(hex.text).toContain("00000020  20 21 22 23 24 25 26 27");
    expect(hex.text).not.toContain('"0":');

    await body.getByRole("textbox", { name: "get_session_body sessionId" }).fill(idOf("/size?n=1048576"));
    const started = Date.now();
    const large = await run("get_session_body");
    expect(Date.now() - started).toBeLessThan(3000);
    const shown = page.getByTestId("result-get_session_body").locator("pre");
    expect(large.text).toMatch(/✓ Success[\s\S]*aaaa/);
    expect((await shown.innerText()).length).toBeLessThanOrEqual(20000);
    await page.getByRole("button", { name: "Show all (1,048,576 characters)" }).click();
    await expect.poll(async () => (await shown.innerText()).length).toBe(1048576);

    // Bytes typed in, given back: text stays text.
    const decompress = item("decompress_content");
    await decompress.getByRole("textbox", { name: "decompress_content body" }).fill("60,104,49,62");
    expect((await run("decompress_content")).text).toMatch(/ms\s*<h1>$/);
  });

  test("the samples stay on this machine: the request sample fetches the proxy's own /ssl", async () => {
    const url = item("send_request").getByRole("textbox", { name: "send_request url" });
    await expect.poll(() => url.inputValue()).toBe(`http://127.0.0.1:${vantrel.proxyPort}/ssl`);
    const answer = await run("send_request");
    expect(answer.state).toBe("ok");
    expect(answer.text).toContain("BEGIN CERTIFICATE");
    for (const [command, param] of [
      ["test_forward_rule", "url"],
      ["test_bypass_rule", "domain"],
      ["batch_test_bypass_rules", "domains"],
      ["get_domain_favicon", "domain"],
    ]) {
      const value = await item(command)
        .getByRole("textbox", { name: `${command} ${param}` })
        .inputValue();
      expect(value).toMatch(/^(http:\/\/)?(127\.0\.0\.1|localhost)\b/);
    }
  });
});
