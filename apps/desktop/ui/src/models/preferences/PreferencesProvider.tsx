import { Theme as KitTheme } from "@radix-ui/themes";
import type { ReactNode } from "react";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";

import { page, readAgainIfLost } from "../../platform/transport";
import { currentLabel, listenInEffect } from "../../platform/events";
import { emit } from "../../platform/events";
import { getPreferenceStore } from "../../platform/store";
import type { AppearanceField, AppearancePreferences, Theme } from "./preferences";
import {
  APPEARANCE_FIELDS,
  APPEARANCE_PREFIX,
  FONT_SCALING,
  defaultAppearance,
  kitAppearance,
  readAppearance,
} from "./preferences";
import type { ResolvedTheme } from "./theme";
import { applyThemeClass, resolveTheme, systemTheme, watchSystemTheme } from "./theme";

export const PREFERENCES_UPDATED = "preferences:updated";

interface PreferencesValue {
  appearance: AppearancePreferences;
  isLoading: boolean;
  isSaving: boolean;
  resolvedTheme: ResolvedTheme;
  updateAppearance: (changes: Partial<AppearancePreferences>) => Promise<void>;
  // Sets the theme library's theme and stores it.
  setTheme: (theme: Theme) => Promise<void>;
}

const PreferencesContext = createContext<PreferencesValue | null>(null);

export function usePreferences(): PreferencesValue {
  const value = useContext(PreferencesContext);
  if (!value) throw new Error("usePreferences outside PreferencesProvider");
  return value;
}

async function loadStoredAppearance(
  fields: readonly AppearanceField[],
): Promise<Partial<Record<AppearanceField, unknown>>> {
  const store = await getPreferenceStore();
  const values = await Promise.all(fields.map((field) => store.get<unknown>(APPEARANCE_PREFIX + field)));
  const out: Partial<Record<AppearanceField, unknown>> = {};
  fields.forEach((field, i) => {
    out[field] = values[i];
  });
  return out;
}

interface UpdatedPayload {
  label?: string;
  data?: Partial<AppearancePreferences>;
}

export function PreferencesProvider({ children }: { children: ReactNode }) {
  const [appearance, setAppearance] = useState<AppearancePreferences>(() => defaultAppearance());
  const [isLoading, setLoading] = useState(true);
  const [isSaving, setSaving] = useState(false);
  const [system, setSystem] = useState<ResolvedTheme>(() => systemTheme());
  const current = useRef(appearance);
  current.current = appearance;

  useEffect(() => {
    let alive = true;
    // A page without its token reaches no store: the defaults stand.
    if (!page.token) {
      setLoading(false);
      return;
    }
    readAgainIfLost(() => loadStoredAppearance(APPEARANCE_FIELDS))
      .then((stored) => {
        if (alive) setAppearance(readAppearance(stored));
      })
      .catch((error: unknown) => console.error("Failed to load preferences:", error))
      .finally(() => {
        if (alive) setLoading(false);
      });
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => watchSystemTheme(setSystem), []);

  useEffect(
    () =>
      !page.token
        ? undefined
        : listenInEffect<UpdatedPayload>(PREFERENCES_UPDATED, ({ payload }) => {
            if (!payload || payload.label === currentLabel() || !payload.data) return;
            const data = payload.data;
            setAppearance((previous) => ({ ...previous, ...data }));
          }),
    [],
  );

  const resolvedTheme = resolveTheme(appearance.theme, system);
  useEffect(() => applyThemeClass(resolvedTheme), [resolvedTheme]);

  const updateAppearance = useCallback(async (changes: Partial<AppearancePreferences>) => {
    const fields = Object.keys(changes) as AppearanceField[];
    if (fields.length === 0) return;
    setSaving(true);
    setAppearance((previous) => ({ ...previous, ...changes }));
    try {
      const store = await getPreferenceStore();
      for (const field of fields) await store.set(APPEARANCE_PREFIX + field, changes[field]);
      await store.save();
      await emit(PREFERENCES_UPDATED, { label: currentLabel(), data: changes });
    } catch (error) {
      console.error("Failed to update appearance:", error);
      try {
        const reread: AppearanceField[] = [
          "theme",
          "accentColor",
          "transparentSidebar",
          "fontSize",
          "radius",
          "language",
        ];
        const stored = await loadStoredAppearance(reread);
        setAppearance((previous) => {
          const back = readAppearance(stored, previous);
          const out = { ...previous };
          for (const field of reread) (out as Record<string, unknown>)[field] = back[field];
          return out;
        });
      } catch (reloadError) {
        console.error("Failed to load preferences:", reloadError);
      }
    } finally {
      setSaving(false);
    }
  }, []);

  const setTheme = useCallback((theme: Theme) => updateAppearance({ theme }), [updateAppearance]);

  const value = useMemo(
    () => ({ appearance, isLoading, isSaving, resolvedTheme, updateAppearance, setTheme }),
    [appearance, isLoading, isSaving, resolvedTheme, updateAppearance, setTheme],
  );

  return (
    <PreferencesContext.Provider value={value}>
      <KitTheme
        appearance={kitAppearance(appearance.theme)}
        accentColor={appearance.accentColor as never}
        radius={appearance.radius}
        scaling={FONT_SCALING[appearance.fontSize]}
        hasBackground={false}
      >
        {children}
      </KitTheme>
    </PreferencesContext.Provider>
  );
}
