import type { ReactNode } from "react";
import { createContext, useCallback, useContext, useMemo } from "react";

import { usePreferences } from "./PreferencesProvider";
import type { Language } from "./translations";
import { translate } from "./translations";

interface I18nValue {
  language: Language;
  t: (key: string) => string;
  setLanguage: (language: Language) => Promise<void>;
}

const I18nContext = createContext<I18nValue | null>(null);

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n outside I18nProvider");
  return value;
}

// The chosen language, or null outside a provider (a part rendered on its own).
export function useLanguage(): Language | null {
  return useContext(I18nContext)?.language ?? null;
}

export function I18nProvider({ children }: { children: ReactNode }) {
  const { appearance, updateAppearance } = usePreferences();
  const language = appearance.language ?? "en";
  const t = useCallback((key: string) => translate(language, key), [language]);
  const setLanguage = useCallback(
    async (next: Language) => {
      if (next !== language) await updateAppearance({ language: next });
    },
    [language, updateAppearance],
  );
  const value = useMemo(() => ({ language, t, setLanguage }), [language, t, setLanguage]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}
