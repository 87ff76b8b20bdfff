import { describe, expect, test } from "vitest";

import { ImportError, MAX_IMPORT_RULES, configPreview, exportText, parseRulesDocument } from "./configFile";

const refusal = (text: string): string => {
  try {
    parseRulesDocument(text);
  } catch (error) {
    if (error instanceof ImportError) return error.message;
    throw error;
  }
  return "accepted";
};

describe("reading an imported file", () => {
  test.each([
    ["not json {", /^配置文件解析失败/],
    ["[]", /^无效的配置文件格式$/],
    ['{"rules": []}', /^无效的配置文件格式$/],
    ['{"version": "1.0", "rules": {}}', /^无效的配置文件格式$/],
    ['{"version": "1.0", "rules": [], "dnsConfigs": 3}', /^无效的配置文件格式$/],
    ['{"version": "1.0", "rules": [7]}', /^无效的配置文件格式：第 1 条规则不是对象$/],
    ['{"version": "1.0", "rules": [{"description": "x"}]}', /^无效的配置文件格式：第 1 条规则缺少 id$/],
    ['{"version": "1.0", "rules": [{"id": "a", "actions": [{"type": "explode"}]}]}', /含有未知的动作$/],
    ['{"version": "1.0", "rules": [{"id": "a"}, {"id": "a"}]}', /规则 id 重复（a）$/],
    ['{"version": "1.0", "rules": [{"id": "a", "enabled": "yes"}]}', /enabled 不是布尔值$/],
    // What the editor would refuse to save is refused here, naming the rule.
    [
      '{"version": "1.0", "rules": [{"id": "a"}, {"id": "Has Space"}]}',
      /^第 2 条规则 "Has Space" 无法导入：规则 ID 仅支持小写字母、数字、点、下划线和中划线$/,
    ],
    [
      '{"version": "1.0", "rules": [{"id": "a", "match": {"path": {"type": "exact", "value": "api"}}}]}',
      /^第 1 条规则 "a" 无法导入：路径: 路径必须以 \/ 开头$/,
    ],
  ])("%s is refused", (text, message) => {
    expect(refusal(text)).toMatch(message);
  });

  test("a file of 10,000 rules is refused", () => {
    const rules = Array.from({ length: 10000 }, (_, i) => ({
      id: `r${i}`,
      description: "",
      enabled: true,
      match: {},
      actions: [],
    }));
    expect(refusal(JSON.stringify({ version: "1.0", rules }))).toBe(
      `规则过多：文件中有 10000 条，最多 ${MAX_IMPORT_RULES} 条`,
    );
  });

  test("a rule in wire form reads in interface form, with defaults for the rest", () => {
    const doc = parseRulesDocument(
      JSON.stringify({
        version: 1,
        rules: [
          {
            id: "a",
            match: { domain: { type: "exact", value: "h.test" } },
            actions: [{ type: "forward", subType: "service", target: "http://t" }],
          },
        ],
      }),
    );
    expect(doc.version).toBe("1");
    expect(doc.rules[0]).toMatchObject({
      id: "a",
      description: "",
      enabled: true,
      match: { domains: [{ type: "exact", value: "h.test" }] },
    });
    expect(doc.rules[0]?.actions[0]?.type).toBe("map_remote");
    expect(doc.settings).toEqual({ enableLogging: true });
    expect(doc.dnsConfigs.defaultEnvironment).toBe("prod");
  });

  test("an exported document reads back the same", () => {
    const doc = parseRulesDocument(
      JSON.stringify({
        version: "1.0",
        dnsConfigs: {
          defaultEnvironment: "dev",
          environments: { dev: { hosts: { "a.test": { ip: "1.1.1.1", enabled: true } } } },
          globalHosts: {},
        },
        rateLimits: { requestSpeed: { max: 0 }, responseSpeed: { max: 0 } },
        settings: { enableLogging: false },
        rules: [
          {
            id: "a",
            description: "d",
            enabled: false,
            match: { domains: [{ type: "exact", value: "x" }] },
            actions: [{ type: "reject", enabled: true, status: 403, mode: "response" }],
          },
        ],
      }),
    );
    expect(parseRulesDocument(exportText(doc))).toEqual(doc);
    expect(configPreview(doc)).toEqual({
      version: "1.0",
      dns_configs: { default_environment: "dev", environments_count: 1, global_hosts_count: 0 },
      rate_limits: { requestSpeed: { max: 0 }, responseSpeed: { max: 0 } },
      rules_count: 1,
      rules_summary: [{ id: "a", enabled: false, actions: 1 }],
    });
  });
});
