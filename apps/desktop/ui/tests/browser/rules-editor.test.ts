import { describe, expect, test } from "vitest";

import { eventually } from "./harness";
import {
  commit,
  editor,
  newRuleFor,
  openMain,
  openRules,
  origin,
  page,
  pick,
  rules,
  save,
  toast,
  useRulesEditorHarness,
  vantrel,
} from "./rules-editor-harness";
import { curlThrough } from "./traffic";

// The rule editor against the real backend: what the user builds in it is
// what a request through the proxy meets.
useRulesEditorHarness();

describe("rules made in the editor act on traffic", () => {
  test("local JSON content answers the address; a reject blocks another", async () => {
    await vantrel.ok("update_forward_rules_config", { rules: [] });
    await openRules();

    const id = await newRuleFor(origin.url("/api"), "local api");
    await editor().getByRole("radio", { name: "MapLocal" }).click();
    await editor().getByRole("tab", { name: "静态内容" }).click();
    // The code editor comes with its first use.
    const code = editor().getByTestId("json-content-editor").locator(".monaco-editor textarea");
    await code.waitFor({ state: "attached", timeout: 20000 });
    await editor().getByTestId("json-content-editor").locator(".view-lines").click();
    await page.keyboard.press("Control+A");
    await page.keyboard.press("Delete");
    await page.keyboard.insertText('{"from":"editor","n":[1,2]}');
    await editor().getByText("阶段化规则引擎").click();
    await eventually(
      async () =>
        page.evaluate(
          (key) => localStorage.getItem(key)?.includes('\\"from\\":\\"editor\\"'),
          `vantrel_draft_rule_${id}`,
        ),
      "the working copy with the content",
    );
    await save(id);
    await eventually(
      async () => page.evaluate((key) => localStorage.getItem(key) === null, `vantrel_draft_rule_${id}`),
      "the working copy removed",
    );

    const answer = await curlThrough(vantrel.proxyPort, origin.url("/api"));
    expect(answer.status).toBe(200);
    expect(JSON.parse(answer.body)).toEqual({ from: "editor", n: [1, 2] });
    const seen = origin.requests.length;

    const blockId = await newRuleFor(origin.url("/blocked"), "block it");
    await editor().getByRole("radio", { name: "Block" }).click();
    await editor().getByText("返回 403 · Forbidden").waitFor();
    await save(blockId);
    expect((await curlThrough(vantrel.proxyPort, origin.url("/blocked"))).status).toBe(403);
    expect(origin.requests.length).toBe(seen);
    // Other addresses pass untouched.
    expect((await curlThrough(vantrel.proxyPort, origin.url("/other"))).body).toBe("ok");
  });

  test("a header set and the path rewritten reach the origin, with its host kept", async () => {
    await vantrel.ok("update_forward_rules_config", { rules: [] });
    await openRules();
    const id = await newRuleFor(origin.url("/old"), "rewrite");
    await pick(editor().getByRole("combobox", { name: "添加阶段动作 Request Actions" }), "修改请求");
    await pick(editor().getByRole("combobox", { name: "添加请求修改动作" }), "Set Headers");
    await commit(editor().getByLabel("Header 1", { exact: true }), "X-Rule");
    await commit(editor().getByLabel("Value 1", { exact: true }), "from-editor");
    await pick(editor().getByRole("combobox", { name: "添加请求修改动作" }), "Rewrite Method / Path");
    await commit(editor().getByRole("textbox", { name: "Path", exact: true }), "/new/place?x=1");
    // Operations stay in their fixed order, whatever order they were added in.
    await expect
      .poll(() => editor().getByTestId("operation-card").allTextContents())
      .toEqual([expect.stringMatching(/^1\. Rewrite Method \/ Path/), expect.stringMatching(/^2\. Set Headers/)]);
    await save(id);

    const stored = (await rules()).find((r) => r.id === id)!;
    const operations = (stored.actions![0] as { operations: unknown[] }).operations;
    expect(operations).toEqual([
      { type: "rewrite_request_target", method: null, url: "/new/place?x=1" },
      { type: "set_request_headers", entries: [{ key: "X-Rule", value: "from-editor" }] },
    ]);

    const before = origin.requests.length;
    expect((await curlThrough(vantrel.proxyPort, origin.url("/old"))).status).toBe(200);
    const seen = origin.requests.slice(before);
    expect(seen).toHaveLength(1);
    expect(seen[0]!.url).toBe("/new/place?x=1");
    expect(seen[0]!.headers["x-rule"]).toBe("from-editor");
    expect(seen[0]!.headers.host).toBe(`127.0.0.1:${origin.port}`);
  });
});

describe("bad input is refused and nothing stored changes", () => {
  test("an unknown variable, a bad port and a backend refusal each leave the stored rule as it was", async () => {
    await vantrel.ok("update_forward_rules_config", {
      rules: [
        {
          id: "keep",
          description: "keep",
          enabled: true,
          match: { domains: [{ type: "exact", value: "127.0.0.1" }], path: { type: "wildcard", value: "/w/*" } },
          actions: [],
        },
      ],
    });
    const storedBefore = await rules();
    await openRules();
    await page.getByTestId("rule-row").filter({ hasText: "keep" }).click();
    await editor().getByRole("radio", { name: "MapRemote" }).click();
    await commit(editor().getByRole("textbox", { name: "目标地址" }), "http://127.0.0.1:1/$1/$2");
    await editor().getByText("未定义变量: $2").first().waitFor();
    await editor().getByText("规则配置存在 1 处输入问题").waitFor();
    await editor().getByRole("button", { name: /^保存/ }).click();
    await toast("规则配置无效").waitFor();
    await page.locator("[data-sonner-toast]", { hasText: "动作 1: 未定义变量: $2" }).first().waitFor();
    expect(await rules()).toEqual(storedBefore);

    await commit(editor().getByRole("textbox", { name: "目标地址" }), "http://127.0.0.1:1/$1");
    await editor().getByRole("button", { name: "高级模式" }).click();
    await commit(editor().getByRole("textbox", { name: "端口", exact: true }), "70000");
    await editor().getByText("端口格式无效").waitFor();

    // The interface server refuses what reaches it: its text shows, and the
    // working copy (the MapRemote target) and the other rules stay.
    await page.evaluate(() => {
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        if (typeof data === "string" && data.includes("upsert_forward_rule_config")) {
          const parsed = JSON.parse(data) as { args?: { rule?: { actions?: unknown } } };
          if (parsed.args?.rule) parsed.args.rule.actions = 42;
          WebSocket.prototype.send = send;
          return send.call(this, JSON.stringify(parsed));
        }
        return send.call(this, data);
      };
    });
    await editor().getByRole("button", { name: /^保存/ }).click();
    const error = page.locator("[data-sonner-toast][data-type='error']").first();
    await error.waitFor();
    expect(await error.textContent()).toMatch(/\S/);
    expect(await rules()).toEqual(storedBefore);
    expect(await editor().getByRole("textbox", { name: "目标地址" }).inputValue()).toBe("http://127.0.0.1:1/$1");
    expect(await page.evaluate(() => localStorage.getItem("vantrel_draft_rule_keep"))).toContain(
      "http://127.0.0.1:1/$1",
    );

    // The same save goes through once nothing is in the way.
    await save("keep");
    const after = (await rules())[0]!;
    expect(after.actions).toEqual([
      expect.objectContaining({ type: "forward", subType: "service", target: "http://127.0.0.1:1/$1" }),
    ]);
  });
});

describe("quick rules from a session row", () => {
  test("添加到规则 › 拒绝 opens the new rule in the dialog and the next request is refused", async () => {
    await vantrel.ok("update_forward_rules_config", { rules: [] });
    expect((await curlThrough(vantrel.proxyPort, origin.url("/quick?a=1"))).status).toBe(200);
    await openMain();
    const sessionRow = page.locator('[role="row"][data-session-id]').filter({ hasText: origin.url("/quick?a=1") });
    await sessionRow.first().waitFor();
    await sessionRow.first().locator('[role="gridcell"]').first().click({ button: "right" });
    await page.getByTestId("session-context-menu").waitFor();
    await page.getByRole("menuitem", { name: "添加到规则", exact: true }).click();
    await page.getByRole("menuitem", { name: "拒绝", exact: true }).click();
    await toast("规则已创建").waitFor();
    await page.getByTestId("rules-dialog").waitFor();
    await editor()
      .getByRole("button", { name: "规则描述" })
      .filter({ hasText: "Quick 拒绝 for 127.0.0.1/quick" })
      .waitFor();

    const created = await rules();
    expect(created).toHaveLength(1);
    expect(created[0]!.match).toMatchObject({
      domains: [{ type: "exact", value: "127.0.0.1" }],
      path: { type: "exact", value: "/quick" },
      query: { a: { type: "exact", value: "1" } },
    });
    expect((await curlThrough(vantrel.proxyPort, origin.url("/quick?a=1"))).status).toBe(403);
  });
});
