import { describe, expect, test } from "vitest";

import type { Rule, RuleAction } from "../model";
import {
  INCONSISTENT_URLS,
  addAddresses,
  applyAddresses,
  applyTemplateNames,
  changedKeys,
  clampBreakpointTimeout,
  clampPort,
  inferMatcherType,
  isDirty,
  matchToUrls,
  newAction,
  normalizePipeline,
  parseAddress,
  parsePortText,
  ruleVariables,
  splitAddressInput,
  undefinedVariables,
  validateRuleDraft,
  withStoredSecrets,
  writeDraft,
  readDraft,
  removeDraft,
  DRAFT_PREFIX,
} from "./editorModel";

const base = (patch: Partial<Rule> = {}): Rule => ({
  id: "rule_a",
  description: "a",
  enabled: true,
  match: { domains: [{ type: "exact", value: "api.test" }] },
  actions: [],
  ...patch,
});

describe("matcher types and variables", () => {
  test.each([
    ["api.test", "exact"],
    ["*.api.test", "wildcard"],
    ["{env}.api.test", "template"],
    ["{1x}.api.test", "exact"],
    ["{env}.*.test", "template"],
  ])("%s is %s", (value, type) => expect(inferMatcherType(value)).toBe(type));

  test("captures are numbered across wildcard hosts, then the wildcard path; templates by name", () => {
    const vars = ruleVariables({
      domains: [
        { type: "wildcard", value: "*.a.test" },
        { type: "template", value: "{env}.b.test" },
        { type: "wildcard", value: "*.*.c.test" },
      ],
      path: { type: "wildcard", value: "/api/*" },
    });
    expect(vars.map((v) => v.name)).toEqual(["$1", "$2", "$3", "$4", "$env"]);
  });

  test("a MapRemote target using $3 with two wildcards names it undefined", () => {
    const match = {
      domains: [{ type: "wildcard" as const, value: "*.a.test" }],
      path: { type: "wildcard" as const, value: "/*" },
    };
    expect(undefinedVariables("https://$1.b.test/$2/$3?h=$host", match)).toEqual(["$3"]);
  });

  test("applying template names rewrites the stars and the $n of targets and paths", () => {
    const rule = base({
      match: { domains: [{ type: "wildcard", value: "*.a.test" }], path: { type: "wildcard", value: "/v/*" } },
      actions: [
        { type: "map_remote", id: "m", target: "https://$1.b.test/$2/$3" },
        { type: "forward", id: "f", subType: "local_file", filePath: "/srv/$2" },
      ],
    });
    const next = applyTemplateNames(rule, ["env", "rest"]);
    expect(next.match.domains).toEqual([{ type: "template", value: "{env}.a.test" }]);
    expect(next.match.path).toEqual({ type: "template", value: "/v/{rest}" });
    expect(next.actions[0]).toMatchObject({ target: "https://$env.b.test/$rest/" });
    expect(next.actions[1]).toMatchObject({ filePath: "/srv/$rest" });
  });
});

describe("request addresses", () => {
  test("the input splits at new lines, commas and semicolons of both widths, trimmed and de-duplicated", () => {
    expect(splitAddressInput(" a.test\nb.test, c.test，d.test;e.test；a.test ")).toEqual([
      "a.test",
      "b.test",
      "c.test",
      "d.test",
      "e.test",
    ]);
  });

  test.each([
    [
      "https://API.test:8443/v1/*?a=1&flag#x",
      {
        protocol: "https",
        host: "API.test",
        port: 8443,
        path: "/v1/*",
        query: { a: { type: "exact", value: "1" }, flag: { type: "exists", value: "" } },
      },
    ],
    ["HTTP://127.0.0.1/", { protocol: "http", host: "127.0.0.1", port: null, path: null, query: {} }],
    ["[::1]:9000/x", { protocol: null, host: "[::1]", port: 9000, path: "/x", query: {} }],
    [
      "a.test?x=%7Bid%7D",
      { protocol: null, host: "a.test", port: null, path: null, query: { x: { type: "template", value: "{id}" } } },
    ],
  ])("%s parses", (text, parsed) => expect(parseAddress(text)).toEqual(parsed));

  test.each([
    "ftp://a.test/",
    "a.test:0",
    "a.test:70000",
    "a .test",
    "-a.test",
    "a..test",
    "256.1.1.1",
    "a.test?=1",
    "a.test:8x",
  ])("%s is refused", (text) => {
    expect(parseAddress(text)).toBeNull();
  });

  test("invalid candidates are dropped and reported; none valid says so", () => {
    expect(addAddresses([], "a.test, ftp://b.test", null)).toEqual({
      urls: ["a.test"],
      error: "已过滤 1 个无效请求地址：ftp://b.test",
    });
    expect(addAddresses([], "ftp://b.test; c .test", null).error).toBe(
      "未添加任何请求地址，已过滤 2 个无效请求地址：ftp://b.test、c .test",
    );
    expect(addAddresses([], "  ", null).error).toBe("请输入请求地址");
    expect(addAddresses(["a.test"], "b.test, c.test", 0).error).toBe("编辑时一次只能保存一个请求地址");
    expect(addAddresses(["a.test", "b.test"], "c.test", 0).urls).toEqual(["c.test", "b.test"]);
  });

  test.each([
    ["paths", ["https://a.test/x", "https://b.test/y"]],
    ["protocols", ["http://a.test/x", "https://b.test/x"]],
    ["ports", ["a.test:8080/x", "b.test:8081/x"]],
    ["queries", ["a.test/x?q=1", "b.test/x?q=2"]],
  ])("addresses that differ in their %s are refused", (_, urls) => {
    expect(applyAddresses({}, urls)).toEqual({ error: INCONSISTENT_URLS });
  });

  test("one match from the list; other keys stay; the URLs show it back", () => {
    const result = applyAddresses(
      { method: { type: "single", value: "GET" }, port: { type: "range", value: [1, 2] } },
      ["https://a.test/v1?b=2&a", "https://*.b.test/v1?a&b=2"],
    );
    expect(result).toEqual({
      match: {
        method: { type: "single", value: "GET" },
        port: { type: "range", value: [1, 2] },
        domains: [
          { type: "exact", value: "a.test" },
          { type: "wildcard", value: "*.b.test" },
        ],
        originProtocol: "https",
        path: { type: "exact", value: "/v1" },
        query: { a: { type: "exists", value: "" }, b: { type: "exact", value: "2" } },
      },
    });
    if (!("match" in result)) throw new Error("no match");
    expect(matchToUrls(result.match)).toEqual({
      urls: ["https://a.test/v1?a&b=2", "https://*.b.test/v1?a&b=2"],
      hidden: ["端口范围/列表"],
    });
  });

  test("removing the last address clears hosts, protocol, path, a single port and the plain query entries", () => {
    const match = {
      domains: [{ type: "exact" as const, value: "a.test" }],
      originProtocol: "https" as const,
      port: { type: "single" as const, value: 8443 },
      path: { type: "exact" as const, value: "/x" },
      query: { a: { type: "exact" as const, value: "1" }, r: { type: "regex" as const, value: "^z" } },
      method: { type: "single" as const, value: "POST" },
    };
    expect(applyAddresses(match, [])).toEqual({
      match: { query: { r: { type: "regex", value: "^z" } }, method: { type: "single", value: "POST" } },
    });
  });

  test.each([
    ["", { port: null }],
    ["8080", { port: { type: "single", value: 8080 } }],
    ["80-443", { port: { type: "range", value: [80, 443] } }],
    ["80，443, 8080", { port: { type: "list", value: [80, 443, 8080] } }],
    ["0", { error: "端口格式无效" }],
    ["70000", { error: "端口格式无效" }],
    ["443-80", { error: "端口范围格式无效" }],
    ["80,x", { error: "端口列表格式无效" }],
  ])("port text %j", (text, result) => expect(parsePortText(text)).toEqual(result));
});

describe("actions", () => {
  test("a rule with MapRemote and Reject keeps only the Reject once opened", () => {
    const actions: RuleAction[] = [
      { type: "reject", id: "r", status: 403 },
      { type: "delay_request", id: "d", delayMs: 1 },
      { type: "map_remote", id: "m", target: "http://x" },
    ];
    const { actions: kept, droppedResolve } = normalizePipeline(actions);
    expect(droppedResolve).toBe(true);
    expect(kept.map((a) => a.id)).toEqual(["r", "d"]);
  });

  test("new actions carry the defaults of their stage", () => {
    expect(newAction("rate_limit", "response", 1)).toMatchObject({
      mode: "throttle",
      responseSpeed: { max: 1000, burst: 2000 },
      enabled: true,
    });
    expect(newAction("breakpoint", "response", 1)).toMatchObject({
      mode: "response",
      timeoutSec: 60,
      condition: { logic: "and", conditions: [] },
    });
    expect(newAction("breakpoint", null, 1)).toMatchObject({ mode: "both" });
    expect(newAction("reject", "resolve", 1)).toMatchObject({ mode: "response", status: 403, reason: "Forbidden" });
    expect(newAction("map_remote", "resolve", 1).id).toMatch(/^action_1_[0-9a-z]{6}$/);
  });

  test.each([
    ["10", 30],
    ["500", 120],
    ["45", 45],
    ["x", 60],
  ])("breakpoint time-out %s is stored as %i", (text, stored) => expect(clampBreakpointTimeout(text)).toBe(stored));

  test.each([
    ["0", 1],
    ["70000", 65535],
    ["abc", 1],
    ["3128", 3128],
  ])("upstream port %s is stored as %i", (text, stored) => expect(clampPort(text)).toBe(stored));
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
    [
      "an invalid regular expression",
      { match: { path: { type: "regex", value: "^/api/(v1" } } },
      "路径: 正则表达式无效",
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
      "a regex header value that does not compile",
      { match: { headers: { "X-A": { type: "regex", value: "[" } } } },
      "Header X-A: 正则表达式无效",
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
      "a text replace with a bad regex",
      {
        actions: [
          {
            type: "modify_response",
            id: "s",
            operations: [{ type: "text_replace_response_body", find: "(", replace: "", useRegex: true }],
          },
        ],
      },
      "动作 1: 正则表达式无效",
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

describe("saving", () => {
  test("only the changed top-level keys are passed, the actions after DNS normalisation", () => {
    const stored = base({ actions: [{ type: "delay_request", id: "d", delayMs: 1 }] });
    const draft = base({
      description: "b",
      actions: [
        { type: "delay_request", id: "d", delayMs: 1 },
        { type: "dns_resolve", id: "n", mode: "default", ip: " 10.0.0.1 " },
        { type: "dns_resolve", id: "n2", mode: "default" },
      ],
    });
    expect(changedKeys(draft, stored)).toEqual({
      description: "b",
      actions: [
        { type: "dns_resolve", id: "n", mode: "custom", ip: "10.0.0.1" },
        { type: "delay_request", id: "d", delayMs: 1 },
      ],
    });
    expect(changedKeys(stored, structuredClone(stored))).toEqual({});
  });

  test("a working copy sorted by weight is not dirty against its stored copy with DNS first", () => {
    const stored = base({
      actions: [
        { type: "dns_resolve", id: "n", mode: "custom", ip: "10.0.0.1" },
        { type: "reject", id: "r", status: 403 },
      ],
    });
    const draft = base({
      actions: [
        { type: "reject", id: "r", status: 403 },
        { type: "dns_resolve", id: "n", mode: "custom", ip: "10.0.0.1" },
      ],
    });
    expect(isDirty(draft, stored)).toBe(false);
    expect(isDirty({ ...draft, description: "z" }, stored)).toBe(true);
  });
});

describe("the stored working copy", () => {
  const upstream = (password: string): Rule =>
    base({
      actions: [
        {
          type: "select_upstream_proxy",
          id: "u",
          proxyType: "Http",
          host: "127.0.0.1",
          port: 3128,
          auth: { username: "me", password },
        },
      ],
    });

  test("holds no upstream password; a restored copy takes the stored rule's", () => {
    writeDraft("rule_a", upstream("s3cret"));
    const text = localStorage.getItem(`${DRAFT_PREFIX}rule_a`)!;
    expect(text).not.toContain("s3cret");
    const restored = withStoredSecrets(readDraft("rule_a")!, upstream("s3cret"));
    expect(restored.actions[0]).toMatchObject({ auth: { username: "me", password: "s3cret" } });
    removeDraft("rule_a");
  });
});
