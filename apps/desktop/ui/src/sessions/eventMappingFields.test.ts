import { expect, test } from "vitest";

import { isConnectLike, normalizeMatchedRules, resolveClientIdentity } from "./eventMapping";
import { conn } from "./eventTesting";

test.each([
  [["rule-a"], [{ rule_id: "rule-a", rule_name: "rule-a", matched_conditions: [], action_type: null }]],
  [
    [{ rule_id: " r1 ", rule_name: " Name ", matched_conditions: ["host"], action_type: "block" }],
    [{ rule_id: "r1", rule_name: "Name", matched_conditions: ["host"], action_type: "block" }],
  ],
  [
    [{ rule_id: "r2", rule_name: "  " }],
    [{ rule_id: "r2", rule_name: null, matched_conditions: [], action_type: null }],
  ],
  [[{ rule_id: "  " }, 5, null, [], ""], []],
  ["not a list", []],
])("normalizeMatchedRules %j", (input, expected) => {
  expect(normalizeMatchedRules(input)).toEqual(expected);
});

test.each([
  [
    "the event's",
    { client_ip: "1.1.1.1", process_name: "a", process_id: "3" },
    { clientIp: "1.1.1.1", processName: "a", processId: 3 },
  ],
  [
    "the row's",
    { client_ip: " ", process_name: "", process_id: "x" },
    { clientIp: "2.2.2.2", processName: "b", processId: 4 },
  ],
])("resolveClientIdentity: %s", (_name, event, expected) => {
  expect(resolveClientIdentity(event, { id: "s", clientIp: "2.2.2.2", processName: "b", processId: 4 }, conn)).toEqual(
    expected,
  );
});

test("resolveClientIdentity: the connection's, else unknown", () => {
  expect(resolveClientIdentity({}, { id: "s", clientIp: "" }, conn)).toEqual({
    clientIp: "127.0.0.1",
    processName: "curl",
    processId: 42,
  });
  expect(resolveClientIdentity({}, undefined, null)).toEqual({ clientIp: null, processName: null, processId: null });
});

test.each([
  [{ method: "connect" }, true],
  [{ protocol: "CONNECT" }, true],
  [{ protocolMsg: "HTTP CONNECT tunnel" }, true],
  [{ method: "GET", protocol: "https" }, false],
])("isConnectLike %j", (row, expected) => {
  expect(isConnectLike(row)).toBe(expected);
});
