import { useCallback, useEffect, useRef, useState } from "react";

import { readAgainIfLost } from "../../platform/transport";
import { currentLabel, emit, listenInEffect } from "../../platform/events";
import { getPreferenceStore } from "../../platform/store";
import type { ShortcutBindings, ShortcutId, UpdateShortcutOutcome } from "./shortcuts";
import {
  SHORTCUT_DEFINITIONS,
  SHORTCUT_STORE_PREFIX,
  defaultShortcutBindings,
  normalizeShortcutBinding,
  withShortcut,
} from "./shortcuts";

export const SHORTCUTS_UPDATED = "shortcuts:updated";

export async function loadShortcutBindings(): Promise<ShortcutBindings> {
  const bindings = defaultShortcutBindings();
  const store = await getPreferenceStore();
  for (const definition of SHORTCUT_DEFINITIONS) {
    const stored = await store.get<unknown>(SHORTCUT_STORE_PREFIX + definition.id);
    const normalized = typeof stored === "string" ? normalizeShortcutBinding(stored) : null;
    if (normalized) bindings[definition.id] = normalized;
  }
  return bindings;
}

export function useShortcutPreferences() {
  const [bindings, setBindings] = useState<ShortcutBindings>(() => defaultShortcutBindings());
  const [isLoading, setLoading] = useState(true);
  const current = useRef(bindings);
  current.current = bindings;

  useEffect(() => {
    let alive = true;
    readAgainIfLost(loadShortcutBindings)
      .then((loaded) => {
        if (alive) setBindings(loaded);
      })
      .catch((error: unknown) => console.error("Failed to load shortcuts:", error))
      .finally(() => {
        if (alive) setLoading(false);
      });
    return () => {
      alive = false;
    };
  }, []);

  useEffect(
    () =>
      listenInEffect<{ label?: string; data?: ShortcutBindings }>(SHORTCUTS_UPDATED, ({ payload }) => {
        if (!payload || payload.label === currentLabel() || !payload.data) return;
        setBindings({ ...defaultShortcutBindings(), ...payload.data });
      }),
    [],
  );

  const save = useCallback(async (next: ShortcutBindings) => {
    setBindings(next);
    current.current = next;
    try {
      const store = await getPreferenceStore();
      for (const definition of SHORTCUT_DEFINITIONS)
        await store.set(SHORTCUT_STORE_PREFIX + definition.id, next[definition.id]);
      await store.save();
      await emit(SHORTCUTS_UPDATED, { label: currentLabel(), data: next });
    } catch (error) {
      console.error("Failed to persist shortcuts:", error);
      throw error;
    }
  }, []);

  const updateShortcut = useCallback(
    async (id: ShortcutId, binding: string): Promise<UpdateShortcutOutcome> => {
      const outcome = withShortcut(current.current, id, binding);
      if (outcome.ok) await save(outcome.bindings);
      return outcome;
    },
    [save],
  );

  const resetShortcut = useCallback(
    async (id: ShortcutId) => {
      const definition = SHORTCUT_DEFINITIONS.find((d) => d.id === id);
      if (definition) await save({ ...current.current, [id]: definition.defaultBinding });
    },
    [save],
  );

  const resetAllShortcuts = useCallback(() => save(defaultShortcutBindings()), [save]);

  return { bindings, isLoading, updateShortcut, resetShortcut, resetAllShortcuts };
}
