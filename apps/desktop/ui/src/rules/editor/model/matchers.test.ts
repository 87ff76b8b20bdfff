import { describe, expect, test } from "vitest";

import type { Rule } from "../../model";
import { applyTemplateNames, inferMatcherType, ruleVariables, undefinedVariables } from "./matchers";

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
