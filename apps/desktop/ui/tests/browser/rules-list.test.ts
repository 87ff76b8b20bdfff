import { describe, expect, test } from "vitest";

import { eventually } from "./harness";
import {
  answer,
  context,
  openRules,
  origin,
  page,
  row,
  rules,
  toast,
  useRulesListHarness,
  vantrel,
} from "./rules-list-harness";
import type { WireRule } from "./rules-list-harness";
import { curlThrough } from "./traffic";

useRulesListHarness();

describe("the rule list", () => {
  test("dragging a rule above another changes which one answers through the proxy", async () => {
    await vantrel.ok("update_forward_rules_config", {
      rules: [answer("first", "from-first"), answer("second", "from-second")],
    });
    expect((await curlThrough(vantrel.proxyPort, origin.url("/api"))).body).toBe("from-first");

    await openRules(vantrel, "转发规则");
    // Two of ours after the built-in one.
    await page.getByText("3 条规则").waitFor();
    // The first one is global for its path only: no mark of an unreachable rule.
    expect(await page.getByTestId("rule-unreachable").count()).toBe(0);

    const handle = row("answers from-second").getByRole("button", { name: /^拖动排序/ });
    const target = row("answers from-first");
    const from = (await handle.boundingBox())!;
    const to = (await target.boundingBox())!;
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + from.width / 2, from.y - 10, { steps: 4 });
    await page.mouse.move(from.x + from.width / 2, to.y + 4, { steps: 8 });
    await page.mouse.up();

    await eventually(
      async () => (await rules()).map((r) => r.id).join() === "second,first",
      "the new order in the backend",
    );
    await expect.poll(() => page.getByTestId("rule-row").nth(1).getAttribute("data-rule-id")).toBe("second");
    expect((await curlThrough(vantrel.proxyPort, origin.url("/api"))).body).toBe("from-second");

    // The keyboard moves a rule too: space lifts it, the arrow moves it, space drops it.
    await row("answers from-first")
      .getByRole("button", { name: /^拖动排序/ })
      .focus();
    const handle2 = row("answers from-first").getByRole("button", { name: /^拖动排序/ });
    await page.keyboard.press("Space");
    await expect.poll(() => handle2.getAttribute("aria-pressed")).toBe("true");
    // On a loaded machine a step can go before the sensor has measured the
    // list; another step up, past the top, changes nothing else.
    const movedOver = page.getByText(/was moved over droppable area second/);
    for (let step = 0; step < 5 && (await movedOver.count()) === 0; step++) {
      await page.keyboard.press("ArrowUp");
      await movedOver.waitFor({ state: "attached", timeout: 5000 }).catch(() => undefined);
    }
    await movedOver.waitFor({ state: "attached" });
    await page.keyboard.press("Space");
    await eventually(
      async () => (await rules()).map((r) => r.id).join() === "first,second",
      "the keyboard's order in the backend",
    );
    expect((await curlThrough(vantrel.proxyPort, origin.url("/api"))).body).toBe("from-first");
  });

  test("a global terminating rule marks the later ones; a failed delete leaves the rule listed", async () => {
    const global: WireRule = {
      id: "block-all",
      description: "全部拒绝",
      enabled: true,
      match: {},
      actions: [{ type: "reject", status: 403 }],
    };
    await vantrel.ok("update_forward_rules_config", { rules: [global, answer("later", "later")] });
    await openRules(vantrel, "转发规则");
    await row("answers later").getByTestId("rule-unreachable").waitFor();
    await row("全部拒绝").getByText("全局命中 · 捕获所有请求").waitFor();

    await row("全部拒绝").getByRole("switch", { name: "启用规则" }).click();
    await eventually(async () => (await rules())[0]?.enabled === false, "the global rule switched off");
    await row("answers later").getByTestId("rule-unreachable").waitFor({ state: "detached" });

    // The interface server refuses the delete: the rule comes back in the list.
    await page.evaluate(() => {
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        if (typeof data === "string" && data.includes("delete_forward_rule_config")) {
          const parsed = JSON.parse(data) as { args?: { id?: string } };
          if (parsed.args) parsed.args.id = 42 as unknown as string;
          return send.call(this, JSON.stringify(parsed));
        }
        return send.call(this, data);
      };
    });
    await row("answers later").getByRole("button", { name: "删除规则" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "删除", exact: true }).click();
    await page.locator("[data-sonner-toast][data-type='error']").first().waitFor();
    await row("answers later").waitFor();
    expect((await rules()).map((r) => r.id)).toEqual(["block-all", "later"]);
  });
});

describe("the chips of a rule", () => {
  test("with two Resolve actions the chip names the one the proxy applies", async () => {
    await vantrel.ok("update_forward_rules_config", {
      rules: [
        {
          id: "two-resolves",
          description: "two resolves",
          enabled: true,
          match: { domains: [{ type: "exact", value: "127.0.0.1" }], path: { type: "exact", value: "/two" } },
          actions: [
            { type: "forward", subType: "service", target: origin.url("/elsewhere") },
            { type: "reject", status: 410, reason: "Gone" },
          ],
        },
      ],
    });
    const before = origin.requests.length;
    expect((await curlThrough(vantrel.proxyPort, origin.url("/two"))).status).toBe(410);
    expect(origin.requests.length).toBe(before);

    await openRules(vantrel, "转发规则");
    const chips = row("two resolves").locator(".rule-chip");
    await chips.first().waitFor();
    expect(await chips.allTextContents()).toEqual(["Reject"]);
  });
});

describe("editing in the dialog", () => {
  const headerRule: WireRule = {
    id: "esc",
    description: "esc rule",
    enabled: true,
    match: { domains: [{ type: "exact", value: "127.0.0.1" }], path: { type: "exact", value: "/esc" } },
    actions: [
      {
        type: "modify_request",
        id: "esc_m",
        enabled: true,
        operations: [{ type: "set_request_headers", entries: [{ key: "x-esc", value: "1" }] }],
      },
    ],
  };

  test("Escape cancels what a field has open and the dialog stays; with nothing to cancel it closes and the edit stays a draft", async () => {
    await vantrel.ok("update_forward_rules_config", { rules: [headerRule] });
    await openRules(vantrel, "转发规则");
    const dialog = page.getByTestId("rules-dialog");
    const editor = page.locator('[data-testid="rule-editor"][data-rule-id="esc"]');
    await row("esc rule").click();
    await editor.waitFor();

    await editor.getByRole("button", { name: "规则描述" }).click();
    await editor.getByRole("textbox", { name: "规则描述" }).fill("typed, then cancelled");
    await page.keyboard.press("Escape");
    await editor.getByRole("button", { name: "规则描述" }).waitFor();
    expect(await editor.getByRole("button", { name: "规则描述" }).textContent()).toBe("esc rule");

    await editor.getByTestId("address-row").getByRole("button", { name: "编辑" }).click();
    await editor.getByRole("button", { name: "取消", exact: true }).waitFor();
    await editor.getByRole("textbox", { name: "请求地址输入" }).press("Escape");
    await editor.getByRole("button", { name: "取消", exact: true }).waitFor({ state: "detached" });

    await editor.getByLabel("Header 1", { exact: true }).click();
    const suggestions = page.getByRole("listbox", { name: "Header 1 选项" });
    await suggestions.waitFor();
    await page.keyboard.press("Escape");
    await suggestions.waitFor({ state: "detached" });
    expect(await dialog.isVisible()).toBe(true);

    // An unsaved edit, then an Escape with nothing open: the dialog closes.
    await editor.getByRole("button", { name: "规则描述" }).click();
    await editor.getByRole("textbox", { name: "规则描述" }).fill("unsaved");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect((await rules()).find((r) => r.id === "esc")?.description).toBe("esc rule");
    const seen = origin.requests.length;
    expect((await curlThrough(vantrel.proxyPort, origin.url("/esc"))).status).toBe(200);
    expect(origin.requests.slice(seen).find((r) => r.url === "/esc")?.headers["x-esc"]).toBe("1");

    await page.getByRole("banner").getByRole("button", { name: "Rules", exact: true }).click();
    await row("esc rule").click();
    await page.getByText("已恢复未保存的草稿").first().waitFor();
    expect(await editor.getByRole("button", { name: "规则描述" }).textContent()).toBe("unsaved");
  });

  test("a pasted list of lines adds one address a line", async () => {
    await vantrel.ok("update_rule_dns_configs", {
      configs: {
        defaultEnvironment: "prod",
        environments: {},
        globalHosts: {
          "a.paste.test": { ip: "127.0.0.1", enabled: true },
          "b.paste.test": { ip: "127.0.0.1", enabled: true },
        },
      },
    });
    await vantrel.ok("update_forward_rules_config", {
      rules: [{ ...answer("paste", "pasted"), match: { domains: [{ type: "exact", value: "none.invalid" }] } }],
    });
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await openRules(vantrel, "转发规则");
    const editor = page.locator('[data-testid="rule-editor"][data-rule-id="paste"]');
    await row("answers pasted").click();
    await editor.getByRole("button", { name: /^删除请求地址/ }).click();

    const lines = [`http://a.paste.test:${origin.port}/paste`, `http://b.paste.test:${origin.port}/paste`];
    await page.evaluate((text) => navigator.clipboard.writeText(text), lines.join("\n"));
    await editor.getByRole("textbox", { name: "请求地址输入" }).focus();
    await page.keyboard.press("Control+V");
    await page.keyboard.press("Enter");
    await expect.poll(() => editor.getByTestId("address-row").allTextContents()).toEqual(lines.map((l) => `${l}编辑`));
    await editor.getByRole("button", { name: /^保存/ }).click();
    await toast('规则 "paste" 已保存').waitFor();
    for (const url of lines) expect((await curlThrough(vantrel.proxyPort, url)).body).toBe("pasted");
    expect((await curlThrough(vantrel.proxyPort, origin.url("/paste"))).body).toBe("ok");
  });

  test("after two changes that overlap both fail, the list shows the rule as stored", async () => {
    await vantrel.ok("update_forward_rules_config", { rules: [answer("flip", "flipped")] });
    await openRules(vantrel, "转发规则", [/Load Rules/]);
    await row("answers flipped").click();
    const editor = page.locator('[data-testid="rule-editor"][data-rule-id="flip"]');
    await editor.waitFor();
    // The backend refuses every rule the page sends from now on.
    await page.evaluate(() => {
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        if (typeof data === "string" && data.includes("upsert_forward_rule_config")) {
          const parsed = JSON.parse(data) as { args?: { rule?: { id?: unknown } } };
          if (parsed.args?.rule) parsed.args.rule.id = 42;
          return send.call(this, JSON.stringify(parsed));
        }
        return send.call(this, data);
      };
    });
    vantrel.freeze(true);
    try {
      await row("answers flipped").getByRole("switch", { name: "启用规则" }).click();
      await editor.getByRole("button", { name: "规则描述" }).click();
      await editor.getByRole("textbox", { name: "规则描述" }).fill("edited");
      await page.keyboard.press("Enter");
      await editor.getByRole("button", { name: /^保存/ }).click();
    } finally {
      vantrel.freeze(false);
    }
    await expect.poll(() => page.locator("[data-sonner-toast][data-type='error']").count()).toBe(2);
    const stored = (await rules()).find((r) => r.id === "flip");
    expect(stored).toMatchObject({ enabled: true, description: "answers flipped" });
    await expect
      .poll(() => row("answers flipped").getByRole("switch", { name: "启用规则" }).getAttribute("aria-checked"))
      .toBe("true");
    expect((await curlThrough(vantrel.proxyPort, origin.url("/api"))).body).toBe("flipped");
  });
});
