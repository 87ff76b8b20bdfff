import { describe, expect, test } from "vitest";

import type { Rule } from "../../model";
import { validateRuleDraft } from "./validation";

const base = (patch: Partial<Rule> = {}): Rule => ({
  id: "rule_a",
  description: "a",
  enabled: true,
  match: { domains: [{ type: "exact", value: "api.test" }] },
  actions: [],
  ...patch,
});

describe("validation of a working copy", () => {
  const rules = [base(), base({ id: "rule_b" })];
  test.each<[string, Partial<Rule>, string]>([
    ["an empty id", { id: "" }, "规则 ID 不能为空"],
    ["an id with capitals", { id: "Rule_A" }, "规则 ID 仅支持小写字母、数字、点、下划线和中划线"],
    [
      "a template named after a built-in",
      { match: { domains: [{ type: "template", value: "{host}.a.test" }] } },
      "命名变量与内置变量冲突: host",
    ],
    ["an empty host", { match: { domains: [{ type: "exact", value: "" }] } }, "请求地址 1: 域名不能为空"],
    [
      "a host with a blank",
      { match: { domains: [{ type: "exact", value: "a b.test" }] } },
      "请求地址 1: 域名中不能包含空白字符",
    ],
    ["a path without /", { match: { path: { type: "exact", value: "api" } } }, "路径: 路径必须以 / 开头"],
    ["port 0", { match: { port: { type: "single", value: 0 } } }, "端口: 端口必须在 1 到 65535 之间"],
    ["port 70000", { match: { port: { type: "single", value: 70000 } } }, "端口: 端口必须在 1 到 65535 之间"],
    [
      "a range ending at 70000",
      { match: { port: { type: "range", value: [80, 70000] } } },
      "端口: 结束端口必须在 1 到 65535 之间",
    ],
    [
      "a backwards range",
      { match: { port: { type: "range", value: [9000, 80] } } },
      "端口: 端口范围的起始值不能大于结束值",
    ],
    ["an empty method", { match: { method: { type: "list", value: [] } } }, "HTTP 方法不能为空"],
    [
      "a query key with =",
      { match: { query: { "a=b": { type: "exact", value: "1" } } } },
      "Query a=b: Query 参数名不能包含 & 或 =",
    ],
    [
      "a header name that is no token",
      { match: { headers: { "X A": { type: "exact", value: "1" } } } },
      "Header X A: Header 名称格式无效",
    ],
    [
      "an empty MapRemote target",
      { actions: [{ type: "map_remote", id: "m", target: " " }] },
      "动作 1: 目标地址不能为空",
    ],
    [
      "a target with an unknown variable",
      { actions: [{ type: "map_remote", id: "m", target: "https://b.test/$3" }] },
      "动作 1: 未定义变量: $3",
    ],
    [
      "content that is not JSON",
      { actions: [{ type: "forward", id: "f", subType: "content", content: '{"a":' }] },
      "动作 1: 静态内容不是有效的 JSON",
    ],
    [
      "a file without a path",
      { actions: [{ type: "forward", id: "f", subType: "local_file", filePath: "" }] },
      "动作 1: 文件路径不能为空",
    ],
    [
      "a MapLocal status of 600",
      { actions: [{ type: "forward", id: "f", subType: "local_file", filePath: "/a", statusCode: 600 }] },
      "动作 1: 状态码必须在 100 到 599 之间",
    ],
    [
      "a reject status of 200",
      { actions: [{ type: "reject", id: "r", status: 200 }] },
      "动作 1: 拒绝响应状态码必须在 400 到 599 之间",
    ],
    [
      "an upstream port of 0",
      { actions: [{ type: "select_upstream_proxy", id: "u", proxyType: "Http", host: "127.0.0.1", port: 0 }] },
      "动作 1: 端口必须在 1 到 65535 之间",
    ],
    [
      "an upstream without host",
      { actions: [{ type: "select_upstream_proxy", id: "u", proxyType: "Http", host: "", port: 8080 }] },
      "动作 1: 上游代理主机不能为空",
    ],
    ["a negative delay", { actions: [{ type: "delay_request", id: "d", delayMs: -1 }] }, "动作 1: 请求延迟不能小于 0"],
    [
      "a delay range upside down",
      { actions: [{ type: "delay_response", id: "d", delayMs: { min: 500, max: 100 } }] },
      "动作 1: 响应延迟最小值不能大于最大值",
    ],
    [
      "a rate of 0",
      { actions: [{ type: "rate_limit", id: "l", responseSpeed: { max: 0 } }] },
      "动作 1: 响应限速最大速率必须大于 0",
    ],
    [
      "a breakpoint time-out of 10 s",
      { actions: [{ type: "breakpoint", id: "b", mode: "request", timeoutSec: 10 }] },
      "动作 1: 断点超时必须在 30 到 120 秒之间",
    ],
    [
      "a breakpoint time-out of 500 s",
      { actions: [{ type: "breakpoint", id: "b", mode: "request", timeoutSec: 500 }] },
      "动作 1: 断点超时必须在 30 到 120 秒之间",
    ],
    [
      "a set-header with a bad name",
      {
        actions: [
          {
            type: "modify_request",
            id: "q",
            operations: [{ type: "set_request_headers", entries: [{ key: "a:b", value: "1" }] }],
          },
        ],
      },
      "动作 1: Header 名称格式无效",
    ],
    [
      "a path rewrite with a variable",
      {
        actions: [{ type: "modify_request", id: "q", operations: [{ type: "rewrite_request_target", url: "/v2/$1" }] }],
      },
      "动作 1: 路径改写不支持变量: $1",
    ],
    [
      "a path rewrite that is no path",
      { actions: [{ type: "modify_request", id: "q", operations: [{ type: "rewrite_request_target", url: "v2" }] }] },
      "动作 1: 路径必须以 / 开头",
    ],
    [
      "a JSON body that does not parse",
      {
        actions: [
          {
            type: "modify_response",
            id: "s",
            operations: [{ type: "replace_response_body", bodyType: "json", content: "{x}" }],
          },
        ],
      },
      "动作 1: Body 不是有效的 JSON",
    ],
  ])("%s is refused", (_, patch, message) => {
    const problems = validateRuleDraft(base(patch), rules, "rule_a");
    expect(problems[0]).toContain(message);
  });

  // The proxy's dialect is RE2: the browser's would refuse `(?i)` and take a
  // look-ahead. Only the backend's refusal of the save judges a pattern.
  test.each([
    ["a path", { match: { path: { type: "regex", value: "^/api/(v1" } } }],
    ["a header value", { match: { headers: { "X-A": { type: "regex", value: "(?i)^CURL" } } } }],
    ["a query value", { match: { query: { q: { type: "regex", value: "(?=a)a" } } } }],
    [
      "a text replacement",
      {
        actions: [
          {
            type: "modify_response",
            id: "s",
            operations: [{ type: "text_replace_response_body", find: "(", replace: "", useRegex: true }],
          },
        ],
      },
    ],
  ] as Array<[string, Partial<Rule>]>)("the pattern of %s is left to the backend", (_, patch) => {
    expect(validateRuleDraft(base(patch), rules, "rule_a")).toEqual([]);
  });

  test("an id another rule has is refused; the rule's own is fine", () => {
    expect(validateRuleDraft(base({ id: "rule_b" }), rules, "rule_a")).toEqual(['规则 ID "rule_b" 已存在']);
    expect(validateRuleDraft(base(), rules)).toEqual([]);
  });

  test("content with a non-JSON type may be any text", () => {
    expect(
      validateRuleDraft(
        base({ actions: [{ type: "forward", id: "f", subType: "content", content: "hi", mimeType: "text/plain" }] }),
        rules,
      ),
    ).toEqual([]);
  });

  test("messages come in the order of the checks, actions numbered from 1", () => {
    const draft = base({
      match: { domains: [{ type: "exact", value: "" }], port: { type: "single", value: 0 } },
      actions: [
        { type: "delay_request", id: "d", delayMs: 1 },
        { type: "reject", id: "r", status: 1 },
      ],
    });
    expect(validateRuleDraft(draft, rules)).toEqual([
      "请求地址 1: 域名不能为空",
      "端口: 端口必须在 1 到 65535 之间",
      "动作 2: 拒绝响应状态码必须在 400 到 599 之间",
    ]);
  });
});
