// Saving a working copy: the keys a save changes, whether the copy differs
// from the stored rule, and the copy kept in local storage until it is saved.
import { normalizeDnsActions, sortActionsByWeight } from "../../model";
import type { Rule } from "../../model";

// The top-level keys whose JSON differs; the actions compared after DNS normalisation.
export function changedKeys(draft: Rule, stored: Rule): Partial<Rule> {
  const out: Partial<Rule> = {};
  const keys = new Set([...Object.keys(draft), ...Object.keys(stored)]) as Set<keyof Rule>;
  for (const key of keys) {
    const a = key === "actions" ? normalizeDnsActions(draft.actions) : draft[key];
    const b = key === "actions" ? normalizeDnsActions(stored.actions) : stored[key];
    if (JSON.stringify(a) !== JSON.stringify(b)) (out as Record<string, unknown>)[key] = a;
  }
  return out;
}

// Deep comparison; the actions in the order a save gives them.
export function isDirty(draft: Rule, stored: Rule): boolean {
  const form = (rule: Rule) =>
    sortKeysDeep({ ...rule, actions: sortActionsByWeight(normalizeDnsActions(rule.actions)) });
  return JSON.stringify(form(draft)) !== JSON.stringify(form(stored));
}

function sortKeysDeep(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(sortKeysDeep);
  if (value && typeof value === "object") {
    return Object.fromEntries(
      Object.keys(value)
        .filter((k) => (value as Record<string, unknown>)[k] !== undefined)
        .sort()
        .map((k) => [k, sortKeysDeep((value as Record<string, unknown>)[k])]),
    );
  }
  return value;
}

export const DRAFT_PREFIX = "vantrel_draft_rule_";

export function readDraft(id: string): Rule | null {
  let text: string | null = null;
  try {
    text = localStorage.getItem(DRAFT_PREFIX + id);
  } catch {
    return null;
  }
  if (text === null) return null;
  try {
    const value = JSON.parse(text) as Rule;
    if (
      value &&
      typeof value === "object" &&
      typeof value.id === "string" &&
      Array.isArray(value.actions) &&
      value.match &&
      typeof value.match === "object"
    )
      return value;
  } catch {
    // falls through: a copy that does not parse is removed
  }
  removeDraft(id);
  return null;
}

// The copy kept in local storage holds no upstream proxy password: local
// storage is a plain file of the web view's profile.
export function draftForStorage(draft: Rule): Rule {
  if (!draft.actions.some((a) => a.type === "select_upstream_proxy" && a.auth)) return draft;
  return {
    ...draft,
    actions: draft.actions.map((a) =>
      a.type === "select_upstream_proxy" && a.auth ? { ...a, auth: { ...a.auth, password: "" } } : a,
    ),
  };
}

// A restored copy takes the passwords of the stored rule's same actions.
export function withStoredSecrets(draft: Rule, stored: Rule): Rule {
  const passwords = new Map<string, string>();
  for (const a of stored.actions)
    if (a.type === "select_upstream_proxy" && a.auth && a.id) passwords.set(a.id, a.auth.password);
  if (passwords.size === 0) return draft;
  return {
    ...draft,
    actions: draft.actions.map((a) =>
      a.type === "select_upstream_proxy" && a.auth && a.auth.password === "" && a.id && passwords.has(a.id)
        ? { ...a, auth: { ...a.auth, password: passwords.get(a.id)! } }
        : a,
    ),
  };
}

export function writeDraft(id: string, draft: Rule): void {
  try {
    localStorage.setItem(DRAFT_PREFIX + id, JSON.stringify(draftForStorage(draft)));
  } catch (error) {
    console.error("保存草稿失败", error);
  }
}

export function removeDraft(id: string): void {
  try {
    localStorage.removeItem(DRAFT_PREFIX + id);
  } catch {
    // nothing stored to remove
  }
}
