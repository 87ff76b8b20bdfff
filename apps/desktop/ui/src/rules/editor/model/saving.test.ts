import { describe, expect, test } from "vitest";

import type { Rule } from "../../model";
import { DRAFT_PREFIX, changedKeys, isDirty, readDraft, removeDraft, withStoredSecrets, writeDraft } from "./saving";

const base = (patch: Partial<Rule> = {}): Rule => ({
  id: "rule_a",
  description: "a",
  enabled: true,
  match: { domains: [{ type: "exact", value: "api.test" }] },
  actions: [],
  ...patch,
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
