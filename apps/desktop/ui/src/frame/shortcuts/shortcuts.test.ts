import { describe, expect, test } from "vitest";

import type { KeyPress, ShortcutBindings } from "./shortcuts";
import {
  defaultShortcutBindings,
  formatShortcutDisplay,
  getShortcutBindingFromEvent,
  matchShortcut,
  matchesShortcutBinding,
  normalizeShortcutBinding,
  withShortcut,
} from "./shortcuts";

function press(key: string, held: Partial<Omit<KeyPress, "key">> = {}): KeyPress {
  return { key, metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...held };
}

describe("normalizeShortcutBinding", () => {
  test.each([
    ["cmdorctrl + k", "CmdOrCtrl+K"],
    ["Ctrl+Shift+Alt+x", "Ctrl+Alt+Shift+X"],
    ["CommandOrControl+comma", "CmdOrCtrl+,"],
    ["shift+command+option+period", "Cmd+Alt+Shift+."],
    ["meta+control+spacebar", "Cmd+Ctrl+Space"],
    ["ctrl+esc", "Ctrl+Escape"],
    ["Control+Return", "Ctrl+Enter"],
    ["alt+TAB", "Alt+Tab"],
    ["ctrl+f12", "Ctrl+F12"],
    ["CTRL+pageup", "Ctrl+Pageup"],
    ["ctrl++k", "Ctrl+K"],
    ["Ctrl+Ctrl+K", "Ctrl+K"],
    ["k", "K"],
  ])("%j -> %j", (text, expected) => {
    expect(normalizeShortcutBinding(text)).toBe(expected);
  });

  test.each([["Ctrl+K+L"], ["Shift"], ["Ctrl+Alt"], [""], [" + + "]])("%j is not a binding", (text) => {
    expect(normalizeShortcutBinding(text)).toBeNull();
  });
});

describe("matchesShortcutBinding", () => {
  test.each<[string, KeyPress, boolean]>([
    ["CmdOrCtrl+K", press("k", { ctrlKey: true }), true],
    ["CmdOrCtrl+K", press("k", { metaKey: true }), true],
    ["CmdOrCtrl+K", press("K", { metaKey: true, ctrlKey: true }), true],
    ["CmdOrCtrl+K", press("K", { ctrlKey: true, shiftKey: true }), false],
    ["CmdOrCtrl+K", press("k"), false],
    ["CmdOrCtrl+Cmd+K", press("k", { ctrlKey: true }), false],
    ["CmdOrCtrl+Cmd+K", press("k", { metaKey: true }), true],
    ["Ctrl+K", press("k", { ctrlKey: true }), true],
    ["Ctrl+K", press("k", { metaKey: true, ctrlKey: true }), false],
    ["Ctrl+K", press("k", { metaKey: true }), false],
    ["Ctrl+K", press("k", { ctrlKey: true, altKey: true }), false],
    ["Ctrl+Space", press(" ", { ctrlKey: true }), true],
    ["CmdOrCtrl+,", press(",", { ctrlKey: true }), true],
    ["Alt+Shift+F5", press("F5", { altKey: true, shiftKey: true }), true],
    ["", press("k", { ctrlKey: true }), false],
    ["Ctrl+K+L", press("k", { ctrlKey: true }), false],
  ])("%j against %j -> %s", (binding, event, expected) => {
    expect(matchesShortcutBinding(event, binding)).toBe(expected);
  });
});

describe("formatShortcutDisplay", () => {
  test.each([
    ["CmdOrCtrl+K", false, "Ctrl+K"],
    ["CmdOrCtrl+K", true, "⌘K"],
    ["Ctrl+Alt+Shift+X", true, "⌃⌥⇧X"],
    ["Cmd+Ctrl+,", false, "Cmd+Ctrl+,"],
    ["cmdorctrl+space", false, "Ctrl+Space"],
    ["", true, ""],
    ["Ctrl+K+L", false, "Ctrl+K+L"],
  ])("%j (mac %s) -> %j", (binding, mac, expected) => {
    expect(formatShortcutDisplay(binding, mac)).toBe(expected);
  });
});

describe("getShortcutBindingFromEvent", () => {
  test.each<[KeyPress, string | null]>([
    [press("Control", { ctrlKey: true }), null],
    [press("Meta", { metaKey: true }), null],
    [press("Shift", { shiftKey: true }), null],
    [press("Alt", { altKey: true }), null],
    [press("Super"), null],
    [press("r", { ctrlKey: true }), "Ctrl+R"],
    [press("k", { metaKey: true }), "Cmd+K"],
    [press("k", { metaKey: true, ctrlKey: true }), "Cmd+Ctrl+K"],
    [press(" ", { ctrlKey: true }), "Ctrl+Space"],
    [press("X", { shiftKey: true, altKey: true }), "Alt+Shift+X"],
    [press("F2"), "F2"],
  ])("%j -> %j", (event, expected) => {
    expect(getShortcutBindingFromEvent(event)).toBe(expected);
  });

  test("a recorded Ctrl+Space matches a later press of Ctrl and the space bar", () => {
    const recorded = getShortcutBindingFromEvent(press(" ", { ctrlKey: true }));
    expect(recorded).not.toBeNull();
    expect(matchesShortcutBinding(press(" ", { ctrlKey: true }), recorded ?? "")).toBe(true);
  });
});

describe("withShortcut (keys that type text)", () => {
  test.each([
    ["R", false],
    ["Shift+R", false],
    ["7", false],
    ["Space", false],
    ["Shift+,", false],
    ["Alt+R", true],
    ["Ctrl+R", true],
    ["Cmd+Space", true],
    ["CmdOrCtrl+7", true],
    ["F5", true],
    ["Shift+F5", true],
    ["Enter", true],
  ])("%s can be bound: %s", (binding, allowed) => {
    const outcome = withShortcut(defaultShortcutBindings(), "openSettings", binding);
    if (allowed) expect(outcome).toMatchObject({ ok: true });
    else expect(outcome).toEqual({ ok: false, error: "needs-modifier" });
  });
});

describe("withShortcut (conflicts)", () => {
  test("Ctrl+R beside CmdOrCtrl+R is no conflict; Ctrl+R a second time is", () => {
    const first = withShortcut(defaultShortcutBindings(), "openSettings", "Ctrl+R");
    expect(first).toMatchObject({ ok: true, binding: "Ctrl+R" });
    if (!first.ok) return;
    expect(first.bindings.openSettings).toBe("Ctrl+R");
    expect(first.bindings.openForwardRules).toBe("CmdOrCtrl+R");
    expect(withShortcut(first.bindings, "openDnsRules", "ctrl + r")).toEqual({
      ok: false,
      error: "conflict",
      conflictWith: "openSettings",
    });
  });

  test("a binding's own text is no conflict with itself; a bad text is invalid", () => {
    expect(withShortcut(defaultShortcutBindings(), "openCommandPalette", "cmdorctrl+k")).toMatchObject({ ok: true });
    expect(withShortcut(defaultShortcutBindings(), "openCommandPalette", "CmdOrCtrl+B")).toEqual({
      ok: false,
      error: "conflict",
      conflictWith: "openBypassRules",
    });
    expect(withShortcut(defaultShortcutBindings(), "sendRequest", "Shift")).toEqual({ ok: false, error: "invalid" });
  });
});

describe("matchShortcut", () => {
  const bindings: ShortcutBindings = { ...defaultShortcutBindings(), openSettings: "Ctrl+K" };
  test.each<[KeyPress, string | null]>([
    // Two bindings take Ctrl+K: the first in table order wins.
    [press("k", { ctrlKey: true }), "openCommandPalette"],
    [press("e", { metaKey: true }), "openDownstreamProxy"],
    [press(",", { ctrlKey: true }), null],
    [press("q", { ctrlKey: true }), null],
  ])("%j -> %j", (event, expected) => {
    expect(matchShortcut(event, bindings)).toBe(expected);
  });
});
