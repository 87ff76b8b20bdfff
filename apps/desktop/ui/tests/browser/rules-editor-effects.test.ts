import { describe, expect, test } from "vitest";

import {
  commit,
  editor,
  newRuleFor,
  openRules,
  origin,
  page,
  pick,
  reopenRules,
  rules,
  save,
  stage,
  useRulesEditorHarness,
  vantrel,
} from "./rules-editor-harness";
import { curlThrough } from "./traffic";

// What the rule editor shows of a rule is what the proxy does with it: the
// combinations it saves, the stages it shows, the patterns and names it takes.
useRulesEditorHarness();

describe("what the editor shows is what the proxy does", () => {
  test.each([
    ["MapRemote", "/dns-remote"],
    ["Block", "/dns-block"],
  ])("%s beside a DNS action is saved, and the proxy applies both", async (resolve, path) => {
    await vantrel.ok("update_forward_rules_config", { rules: [] });
    await openRules();
    const id = await newRuleFor(origin.url(path), `${resolve} with DNS`);
    await pick(editor().getByRole("combobox", { name: "添加阶段动作 Request Actions" }), "DNS解析");
    await stage("Request Actions").getByRole("radio", { name: "自定义 DNS" }).click();
    await commit(stage("Request Actions").getByRole("textbox", { name: "IP", exact: true }), "127.0.0.1");
    await editor().getByRole("radio", { name: resolve }).click();
    if (resolve === "MapRemote")
      await commit(editor().getByRole("textbox", { name: "目标地址" }), `http://mapped.test:${origin.port}/arrived`);
    await save(id);

    const stored = (await rules()).find((r) => r.id === id)!;
    expect(stored.actions!.map((a) => a.type).sort()).toEqual(
      resolve === "MapRemote" ? ["dns_resolve", "forward"] : ["dns_resolve", "reject"],
    );
    expect(stored.actions!.find((a) => a.type === "dns_resolve")).toMatchObject({ mode: "custom", ip: "127.0.0.1" });

    const before = origin.requests.length;
    const answer = await curlThrough(vantrel.proxyPort, origin.url(path));
    const seen = origin.requests.slice(before);
    if (resolve === "MapRemote") {
      // mapped.test has no address but the rule's own.
      expect(answer.status).toBe(200);
      expect(seen.map((r) => [r.url, r.headers.host])).toEqual([["/arrived", `mapped.test:${origin.port}`]]);
    } else {
      expect(answer.status).toBe(403);
      expect(seen).toEqual([]);
    }
  });

  test("a response-stage 离线 is stored there, cuts the response the origin gave, and stays there", async () => {
    await vantrel.ok("update_forward_rules_config", { rules: [] });
    await openRules();
    const id = await newRuleFor(origin.url("/cut"), "cut the response");
    await pick(editor().getByRole("combobox", { name: "添加阶段动作 Response Actions" }), "速率限制");
    const card = stage("Response Actions").getByTestId("action-card").filter({ hasText: "速率限制" });
    await card.getByRole("button", { name: "离线", exact: true }).click();
    await card.getByText("模拟响应离线，中断响应传输").waitFor();
    await save(id);

    const stored = (await rules()).find((r) => r.id === id)!;
    expect(stored.actions).toEqual([
      expect.objectContaining({ type: "rate_limit", mode: "offline", responseSpeed: expect.anything() }),
    ]);
    expect(stored.actions![0]!.requestSpeed ?? null).toBeNull();

    const before = origin.requests.length;
    await expect(curlThrough(vantrel.proxyPort, origin.url("/cut"))).rejects.toThrow();
    // The request went out; what came back was cut.
    expect(origin.requests.slice(before).map((r) => r.url)).toEqual(["/cut"]);

    await reopenRules();
    await page.getByTestId("rule-row").filter({ hasText: "cut the response" }).click();
    await stage("Response Actions").getByText("模拟响应离线，中断响应传输").waitFor();
    expect(await stage("Request Actions").getByTestId("action-card").count()).toBe(0);
  });

  test("patterns are the proxy's: RE2 syntax is taken, and what RE2 refuses is shown at its field", async () => {
    await vantrel.ok("update_forward_rules_config", { rules: [] });
    await openRules();
    const id = await newRuleFor(origin.url("/ua"), "by agent");
    await editor().getByRole("radio", { name: "Block" }).click();
    await editor().getByRole("button", { name: "高级模式" }).click();
    await editor().getByRole("button", { name: "添加 Header" }).click();
    await commit(editor().getByRole("textbox", { name: "Header名 1" }), "User-Agent");
    await pick(editor().getByRole("combobox", { name: "Header匹配方式 1" }), "正则");
    const value = editor().getByRole("textbox", { name: "Header值 1" });
    await commit(value, "(?i)^CURL");
    expect(
      await editor()
        .getByText(/处输入问题/)
        .count(),
    ).toBe(0);
    await save(id);
    expect((await curlThrough(vantrel.proxyPort, origin.url("/ua"))).status).toBe(403);
    expect((await curlThrough(vantrel.proxyPort, origin.url("/ua"), ["-A", "other"])).status).toBe(200);
    const saved = await rules();

    const matcher = editor().getByTestId("matcher-editor");
    for (const [pattern, reason] of [
      ["(?=curl)curl", "invalid perl operator: (?="],
      ["(c)url\\1?", "invalid escape sequence: \\1"],
    ] as const) {
      await commit(value, pattern);
      await editor().getByRole("button", { name: /^保存/ }).click();
      await matcher.getByRole("alert").filter({ hasText: reason }).waitFor();
      expect(await rules()).toEqual(saved);
    }
    // Fixing the field takes its message away.
    await commit(value, "^curl/");
    await matcher.getByRole("alert").waitFor({ state: "detached" });

    await pick(editor().getByRole("combobox", { name: "添加阶段动作 Response Actions" }), "修改响应");
    await pick(editor().getByRole("combobox", { name: "添加响应修改动作" }), "Text Replace Response Body");
    const operation = editor().getByTestId("operation-card").filter({ hasText: "Text Replace Response Body" });
    await commit(operation.getByRole("textbox", { name: "Find", exact: true }), "(?<=h)ello");
    await operation.getByRole("switch", { name: "Use Regex" }).click();
    expect(
      await editor()
        .getByText(/处输入问题/)
        .count(),
    ).toBe(0);
    await editor().getByRole("button", { name: /^保存/ }).click();
    await operation.getByRole("alert").filter({ hasText: "invalid perl operator: (?<" }).waitFor();
    expect(await rules()).toEqual(saved);
  });

  test("header and query rows keep their own values; a second row of one name is refused", async () => {
    await vantrel.ok("update_forward_rules_config", { rules: [] });
    await openRules();
    const id = await newRuleFor(origin.url("/rows"), "rows");
    await editor().getByRole("radio", { name: "Block" }).click();
    await editor().getByRole("button", { name: "高级模式" }).click();
    const addHeader = editor().getByRole("button", { name: "添加 Header" });
    await addHeader.click();
    await addHeader.click();
    await commit(editor().getByRole("textbox", { name: "Header值 2" }), "two");
    await editor().getByRole("button", { name: "删除Header 1" }).click();
    await addHeader.click();
    await addHeader.click();
    const names = () =>
      editor()
        .getByRole("textbox", { name: /^Header名 \d+$/ })
        .evaluateAll((inputs) => inputs.map((i) => (i as HTMLInputElement).value));
    await expect.poll(names).toHaveLength(3);
    expect(new Set(await names()).size).toBe(3);
    expect((await names())[0]).toBe("Header-2");
    expect(await editor().getByRole("textbox", { name: "Header值 1" }).inputValue()).toBe("two");
    await editor().getByRole("button", { name: "删除Header 3" }).click();
    await editor().getByText("当前已配置 2 个头部").waitFor();

    // A rename onto the other row's name is refused; both rows stay.
    await commit(editor().getByRole("textbox", { name: "Header名 2" }), "header-2");
    await editor().getByRole("alert").filter({ hasText: "header-2" }).waitFor();
    await editor().getByText("当前已配置 2 个头部").waitFor();
    await commit(editor().getByRole("textbox", { name: "Header名 2" }), "X-Second");
    await commit(editor().getByRole("textbox", { name: "Header值 2" }), "2");

    const addQuery = editor().getByRole("button", { name: "添加参数" });
    await addQuery.click();
    await addQuery.click();
    await commit(editor().getByRole("textbox", { name: "参数值 1" }), "a");
    await commit(editor().getByRole("textbox", { name: "参数名 2" }), "param_1");
    await editor().getByRole("alert").filter({ hasText: "param_1" }).waitFor();
    await editor().getByText("当前已配置 2 个参数").waitFor();
    expect(await editor().getByRole("textbox", { name: "参数值 1" }).inputValue()).toBe("a");
    await commit(editor().getByRole("textbox", { name: "参数名 2" }), "q");
    await commit(editor().getByRole("textbox", { name: "参数值 2" }), "b");
    await save(id);

    const stored = (await rules()).find((r) => r.id === id)!;
    expect(stored.match).toMatchObject({
      headers: { "Header-2": { type: "exact", value: "two" }, "X-Second": { type: "exact", value: "2" } },
      query: { param_1: { type: "exact", value: "a" }, q: { type: "exact", value: "b" } },
    });
    const both = ["-H", "Header-2: two", "-H", "X-Second: 2"];
    expect((await curlThrough(vantrel.proxyPort, origin.url("/rows?param_1=a&q=b"), both)).status).toBe(403);
    expect((await curlThrough(vantrel.proxyPort, origin.url("/rows?param_1=a"), both)).status).toBe(200);
  });

  test("添加 stores nothing until the rule is saved", async () => {
    await vantrel.ok("update_forward_rules_config", { rules: [] });
    await openRules();
    await newRuleFor(origin.url("/later"), "not yet");
    // The list shows the rule as stored: its description comes with the save.
    const listed = page.getByTestId("rule-row").filter({ hasText: "新规则" });
    await listed.getByTestId("rule-unsaved").waitFor();
    expect(await rules()).toEqual([]);
    expect((await curlThrough(vantrel.proxyPort, origin.url("/later"))).status).toBe(200);
    await reopenRules();
    // Only the built-in rule.
    await page.getByText("1 条规则").waitFor();

    const id = await newRuleFor(origin.url("/later"), "now");
    await editor().getByRole("radio", { name: "Block" }).click();
    expect(await rules()).toEqual([]);
    await save(id);
    await page
      .getByTestId("rule-row")
      .filter({ hasText: "now" })
      .getByTestId("rule-unsaved")
      .waitFor({ state: "detached" });
    expect((await rules()).map((r) => [r.id, r.description])).toEqual([[id, "now"]]);
    expect((await curlThrough(vantrel.proxyPort, origin.url("/later"))).status).toBe(403);
  });
});

describe("texts say what the rule does", () => {
  test("a Block in Network Error mode says so, and the request gets no answer", async () => {
    await vantrel.ok("update_forward_rules_config", { rules: [] });
    await openRules();
    const id = await newRuleFor(origin.url("/neterr"), "network error");
    await editor().getByRole("radio", { name: "Block" }).click();
    const card = stage("Resolve").getByTestId("action-card");
    await card.getByText("返回 403 · Forbidden").waitFor();
    await card.getByRole("radio", { name: "Network Error" }).click();
    await card.getByText("网络错误 · 不返回 HTTP 响应").waitFor();
    expect(await card.getByText(/返回 \d{3}/).count()).toBe(0);
    await save(id);
    const before = origin.requests.length;
    await expect(curlThrough(vantrel.proxyPort, origin.url("/neterr"))).rejects.toThrow();
    expect(origin.requests.length).toBe(before);
  });

  test("an address error goes once the address is fixed or the match is changed elsewhere", async () => {
    await vantrel.ok("update_forward_rules_config", { rules: [] });
    await openRules();
    const id = await newRuleFor(origin.url("/addr"), "address errors");
    const input = editor().getByRole("textbox", { name: "请求地址输入" });
    const error = editor().getByTestId("matcher-editor").getByRole("alert");
    await input.fill("ftp://nowhere");
    await input.press("Enter");
    await error.filter({ hasText: "请输入有效的请求地址" }).waitFor();
    await editor().getByRole("button", { name: "高级模式" }).click();
    await editor().getByRole("button", { name: "GET", exact: true }).click();
    await error.waitFor({ state: "detached" });

    await input.fill("ftp://nowhere");
    await input.press("Enter");
    await error.filter({ hasText: "请输入有效的请求地址" }).waitFor();
    // Another host for the same path: one rule may hold both.
    const second = `http://localhost:${origin.port}/addr`;
    await input.fill(second);
    await error.waitFor({ state: "detached" });
    await input.press("Enter");
    await editor().getByTestId("address-row").filter({ hasText: second }).waitFor();
    expect(await error.count()).toBe(0);
    await editor().getByRole("radio", { name: "Block" }).click();
    await save(id);
    expect((await curlThrough(vantrel.proxyPort, origin.url("/addr"))).status).toBe(403);
  });

  test("a JSON Patch set says it never creates a key, and the proxy creates none", async () => {
    await vantrel.ok("update_forward_rules_config", { rules: [] });
    await openRules();
    const id = await newRuleFor(origin.url("/json"), "patch");
    await pick(editor().getByRole("combobox", { name: "添加阶段动作 Response Actions" }), "修改响应");
    await pick(editor().getByRole("combobox", { name: "添加响应修改动作" }), "Patch JSON Response Body");
    const operation = editor().getByTestId("operation-card").filter({ hasText: "Patch JSON Response Body" });
    await commit(operation.getByRole("textbox", { name: "JSON Path 1" }), "$.missing");
    await commit(operation.getByRole("textbox", { name: "Value 1" }), '"x"');
    await operation.getByRole("button", { name: "添加 JSON Patch" }).click();
    await commit(operation.getByRole("textbox", { name: "JSON Path 2" }), "$.name");
    await commit(operation.getByRole("textbox", { name: "Value 2" }), '"patched"');
    await expect
      .poll(() => operation.getByText("set 只改写已有的键或元素：路径指向的键不存在时不会新建，也不会报错。").count())
      .toBe(2);
    await save(id);
    const answer = await curlThrough(vantrel.proxyPort, origin.url("/json"));
    expect(JSON.parse(answer.body)).toEqual({ name: "patched", items: [1, 2, 3], nested: { ok: true } });
  });
});
