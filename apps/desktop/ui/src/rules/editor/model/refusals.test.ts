import { describe, expect, test } from "vitest";

import type { Rule } from "../../model";
import { readPatternRefusal } from "./refusals";

const rule: Rule = {
  id: "r",
  description: "r",
  enabled: true,
  match: {},
  // In the editor's order; the backend keeps them by stage (the DNS action
  // after the map remote), which is the order its key paths count in.
  actions: [
    { type: "dns_resolve", id: "dns", mode: "default" },
    { type: "map_remote", id: "remote", target: "http://a.test" },
    {
      type: "modify_response",
      id: "modify",
      operations: [{ type: "text_replace_response_body", find: "(?<=h)ello", replace: "", useRegex: true }],
    },
  ],
};
const refused = (path: string) =>
  `Failed to upsert forward rule config: Invalid configuration: 正则表达式无法编译 (${path}): invalid perl operator: (?<`;

describe("a pattern refusal read back onto its field", () => {
  test.each([
    ["match.domains[1].value", { kind: "host", index: 1 }],
    ["match.domain.value", { kind: "host", index: 0 }],
    ["match.path.value", { kind: "path" }],
    ["match.headers.User-Agent.value", { kind: "headers", name: "User-Agent" }],
    ["match.query.a.b.value", { kind: "query", name: "a.b" }],
    ["actions[2].operations[0].find", { kind: "operation", actionId: "modify", index: 0 }],
  ])("%s", (path, target) => {
    expect(readPatternRefusal(refused(path), rule)).toEqual({
      target,
      message: "正则表达式无法编译: invalid perl operator: (?<",
    });
  });

  test("another refusal, or a key the editor does not show, has no field", () => {
    expect(readPatternRefusal("Failed to upsert forward rule config: locked", rule)).toBeNull();
    expect(readPatternRefusal(refused("responseFilter.conditions[0].value"), rule)).toBeNull();
  });
});
