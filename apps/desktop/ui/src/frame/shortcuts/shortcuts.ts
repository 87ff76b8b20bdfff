// The main window's keyboard shortcuts: their definitions and the binding
// texts ("CmdOrCtrl+K"), read, matched, shown and recorded. No React here.

export type ShortcutId =
  | "openCommandPalette"
  | "openSettings"
  | "importRequest"
  | "sendRequest"
  | "openForwardRules"
  | "openDnsRules"
  | "openBypassRules"
  | "openDownstreamProxy";

export interface ShortcutDefinition {
  id: ShortcutId;
  labelKey: string;
  defaultBinding: string;
}

// In matching order.
export const SHORTCUT_DEFINITIONS: readonly ShortcutDefinition[] = [
  {
    id: "openCommandPalette",
    labelKey: "settings.shortcuts.actions.openCommandPalette",
    defaultBinding: "CmdOrCtrl+K",
  },
  { id: "openSettings", labelKey: "settings.shortcuts.actions.openSettings", defaultBinding: "CmdOrCtrl+," },
  { id: "importRequest", labelKey: "settings.shortcuts.actions.importRequest", defaultBinding: "CmdOrCtrl+O" },
  { id: "sendRequest", labelKey: "settings.shortcuts.actions.sendRequest", defaultBinding: "CmdOrCtrl+I" },
  { id: "openForwardRules", labelKey: "settings.shortcuts.actions.openForwardRules", defaultBinding: "CmdOrCtrl+R" },
  { id: "openDnsRules", labelKey: "settings.shortcuts.actions.openDnsRules", defaultBinding: "CmdOrCtrl+D" },
  { id: "openBypassRules", labelKey: "settings.shortcuts.actions.openBypassRules", defaultBinding: "CmdOrCtrl+B" },
  {
    id: "openDownstreamProxy",
    labelKey: "settings.shortcuts.actions.openDownstreamProxy",
    defaultBinding: "CmdOrCtrl+E",
  },
];

export type ShortcutBindings = Record<ShortcutId, string>;

export const SHORTCUT_STORE_PREFIX = "shortcuts.";

export function defaultShortcutBindings(): ShortcutBindings {
  const out = {} as ShortcutBindings;
  for (const definition of SHORTCUT_DEFINITIONS) out[definition.id] = definition.defaultBinding;
  return out;
}

type Modifier = "CmdOrCtrl" | "Cmd" | "Ctrl" | "Alt" | "Shift";
const MODIFIER_ORDER: readonly Modifier[] = ["CmdOrCtrl", "Cmd", "Ctrl", "Alt", "Shift"];

const MODIFIER_NAMES: Record<string, Modifier> = {
  cmdorctrl: "CmdOrCtrl",
  commandorcontrol: "CmdOrCtrl",
  cmd: "Cmd",
  meta: "Cmd",
  command: "Cmd",
  ctrl: "Ctrl",
  control: "Ctrl",
  alt: "Alt",
  option: "Alt",
  shift: "Shift",
};

const KEY_NAMES: Record<string, string> = {
  comma: ",",
  period: ".",
  space: "Space",
  spacebar: "Space",
  escape: "Escape",
  esc: "Escape",
  enter: "Enter",
  return: "Enter",
  tab: "Tab",
};

export function normalizeKey(key: string): string {
  const named = KEY_NAMES[key.toLowerCase()];
  if (named) return named;
  if (/^[Ff]\d{1,2}$/.test(key) || [...key].length === 1) return key.toUpperCase();
  return key.charAt(0).toUpperCase() + key.slice(1).toLowerCase();
}

interface ParsedBinding {
  modifiers: Set<Modifier>;
  key: string;
}

function parseBinding(binding: string): ParsedBinding | null {
  const parts = binding
    .split("+")
    .map((part) => part.trim())
    .filter((part) => part !== "");
  if (parts.length === 0) return null;
  const modifiers = new Set<Modifier>();
  let key: string | null = null;
  for (const part of parts) {
    const modifier = MODIFIER_NAMES[part.toLowerCase()];
    if (modifier) {
      modifiers.add(modifier);
      continue;
    }
    if (key !== null) return null;
    key = normalizeKey(part);
  }
  if (key === null) return null;
  return { modifiers, key };
}

// The canonical text of a binding, or null when it is not one.
export function normalizeShortcutBinding(binding: string): string | null {
  const parsed = parseBinding(binding);
  if (!parsed) return null;
  return [...MODIFIER_ORDER.filter((m) => parsed.modifiers.has(m)), parsed.key].join("+");
}

export interface KeyPress {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const MODIFIER_KEYS = new Set(["Meta", "Control", "Shift", "Alt", "Super", "OS", "Hyper", "AltGraph"]);

function pressedKey(key: string): string {
  return key === " " ? "Space" : key;
}

// The binding a key press makes: "Ctrl" or "Cmd", never "CmdOrCtrl"; null for
// a modifier pressed alone.
export function getShortcutBindingFromEvent(event: KeyPress): string | null {
  if (MODIFIER_KEYS.has(event.key)) return null;
  const parts: string[] = [];
  if (event.metaKey) parts.push("Cmd");
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  parts.push(pressedKey(event.key));
  return normalizeShortcutBinding(parts.join("+"));
}

export function matchesShortcutBinding(event: KeyPress, binding: string): boolean {
  if (!binding) return false;
  const parsed = parseBinding(binding);
  if (!parsed) return false;
  if (normalizeKey(pressedKey(event.key)) !== parsed.key) return false;
  const has = (m: Modifier) => parsed.modifiers.has(m);
  if (has("CmdOrCtrl")) {
    if (!event.metaKey && !event.ctrlKey) return false;
    if (has("Cmd") && !event.metaKey) return false;
    if (has("Ctrl") && !event.ctrlKey) return false;
  } else {
    if (event.metaKey !== has("Cmd")) return false;
    if (event.ctrlKey !== has("Ctrl")) return false;
  }
  return event.altKey === has("Alt") && event.shiftKey === has("Shift");
}

const MAC_SYMBOLS: Record<string, string> = { CmdOrCtrl: "⌘", Cmd: "⌘", Ctrl: "⌃", Alt: "⌥", Shift: "⇧" };

export function formatShortcutDisplay(binding: string, mac: boolean): string {
  if (!binding) return "";
  const normalized = normalizeShortcutBinding(binding);
  if (!normalized) return binding;
  const parts = normalized.split("+");
  // A "+" key itself cannot occur: the text is split at "+".
  if (mac) return parts.map((part) => MAC_SYMBOLS[part] ?? part).join("");
  return parts.map((part) => (part === "CmdOrCtrl" ? "Ctrl" : part)).join("+");
}

export type UpdateShortcutOutcome =
  | { ok: true; binding: string; bindings: ShortcutBindings }
  | { ok: false; error: "invalid" }
  | { ok: false; error: "needs-modifier" }
  | { ok: false; error: "conflict"; conflictWith: ShortcutId };

// A key that types text (a letter, digit, sign or the space bar) with no
// Ctrl, Cmd or Alt: bound, it could no longer be typed anywhere in the window.
export function typesText(binding: string): boolean {
  const parsed = parseBinding(binding);
  if (!parsed) return false;
  const typing = parsed.key === "Space" || [...parsed.key].length === 1;
  const held = (["CmdOrCtrl", "Cmd", "Ctrl", "Alt"] as const).some((m) => parsed.modifiers.has(m));
  return typing && !held;
}

// The map with one binding changed, or why it cannot be.
export function withShortcut(bindings: ShortcutBindings, id: ShortcutId, binding: string): UpdateShortcutOutcome {
  const normalized = normalizeShortcutBinding(binding);
  if (!normalized) return { ok: false, error: "invalid" };
  if (typesText(normalized)) return { ok: false, error: "needs-modifier" };
  for (const definition of SHORTCUT_DEFINITIONS) {
    if (definition.id !== id && bindings[definition.id] === normalized) {
      return { ok: false, error: "conflict", conflictWith: definition.id };
    }
  }
  return { ok: true, binding: normalized, bindings: { ...bindings, [id]: normalized } };
}

// The first definition a key press matches, in table order.
export function matchShortcut(event: KeyPress, bindings: ShortcutBindings): ShortcutId | null {
  for (const definition of SHORTCUT_DEFINITIONS) {
    if (matchesShortcutBinding(event, bindings[definition.id])) return definition.id;
  }
  return null;
}
