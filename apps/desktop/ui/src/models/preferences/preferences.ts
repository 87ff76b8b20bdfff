// The interface's appearance preferences: the record, its defaults, the option
// lists and how stored values are read. No React here.
import { isLanguage } from "./translations";
import type { Language } from "./translations";

export type Theme = "light" | "dark" | "system";
export type FontSize = "small" | "medium" | "large" | "extra-large";
export type Radius = "none" | "small" | "medium" | "large" | "full";

export const ACCENT_COLORS = [
  "gray",
  "gold",
  "bronze",
  "brown",
  "yellow",
  "amber",
  "orange",
  "tomato",
  "red",
  "ruby",
  "crimson",
  "pink",
  "plum",
  "purple",
  "violet",
  "iris",
  "indigo",
  "blue",
  "cyan",
  "teal",
  "jade",
  "green",
  "grass",
  "lime",
  "mint",
  "sky",
] as const;
export type AccentColor = (typeof ACCENT_COLORS)[number];

export const FONT_OPTIONS: readonly FontSize[] = ["small", "medium", "large", "extra-large"];
export const FONT_SCALING: Record<FontSize, "90%" | "100%" | "105%" | "110%"> = {
  small: "90%",
  medium: "100%",
  large: "105%",
  "extra-large": "110%",
};
export const RADIUS_OPTIONS: readonly Radius[] = ["none", "small", "medium", "large", "full"];
export const LANGUAGE_OPTIONS: readonly { value: Language; flag: string; labelKey: string }[] = [
  { value: "en", flag: "🇬🇧", labelKey: "language.en" },
  { value: "zh", flag: "🇨🇳", labelKey: "language.zh" },
  { value: "es", flag: "🇪🇸", labelKey: "language.es" },
  { value: "fr", flag: "🇫🇷", labelKey: "language.fr" },
];
export function languageFlag(language: string): string {
  return LANGUAGE_OPTIONS.find((option) => option.value === language)?.flag ?? "🌐";
}

export interface AppearancePreferences {
  theme: Theme;
  accentColor: string;
  fontSize: FontSize;
  radius: Radius;
  language: Language;
  transparentSidebar: boolean;
  showTrayIcon: boolean;
  toolbarStyle: string;
  truncateStyle: string;
}

export type AppearanceField = keyof AppearancePreferences;
export const APPEARANCE_FIELDS: readonly AppearanceField[] = [
  "theme",
  "accentColor",
  "fontSize",
  "radius",
  "language",
  "transparentSidebar",
  "showTrayIcon",
  "toolbarStyle",
  "truncateStyle",
];
export const APPEARANCE_PREFIX = "appearance.";

export function browserLanguage(
  languages: readonly string[] = typeof navigator === "undefined" ? [] : [navigator.language],
): Language {
  const first = (languages[0] ?? "").split("-")[0]?.toLowerCase() ?? "";
  return isLanguage(first) ? first : "en";
}

export function defaultAppearance(language: Language = browserLanguage()): AppearancePreferences {
  return {
    theme: "system",
    accentColor: "blue",
    fontSize: "medium",
    radius: "medium",
    language,
    transparentSidebar: false,
    showTrayIcon: true,
    toolbarStyle: "icon",
    truncateStyle: "tail",
  };
}

const TEXT_FIELDS = new Set<AppearanceField>([
  "theme",
  "fontSize",
  "radius",
  "language",
  "toolbarStyle",
  "truncateStyle",
]);
const FLAG_FIELDS = new Set<AppearanceField>(["transparentSidebar", "showTrayIcon"]);

// The record from what the store holds, field by field: a text field takes a
// non-empty text, a flag a boolean, the accent colour any stored text (else
// "blue"); anything else keeps the default.
export function readAppearance(
  stored: Partial<Record<AppearanceField, unknown>>,
  defaults: AppearancePreferences = defaultAppearance(),
): AppearancePreferences {
  const out: AppearancePreferences = { ...defaults };
  const record = out as unknown as Record<AppearanceField, unknown>;
  for (const field of APPEARANCE_FIELDS) {
    const value = stored[field];
    if (field === "accentColor") {
      record[field] = typeof value === "string" && value !== "" ? value : "blue";
    } else if (TEXT_FIELDS.has(field)) {
      if (typeof value === "string" && value !== "") record[field] = value;
    } else if (FLAG_FIELDS.has(field)) {
      if (typeof value === "boolean") record[field] = value;
    }
  }
  return out;
}

// The component kit's appearance: "inherit" follows the class the theme
// library puts on the document root.
export function kitAppearance(theme: Theme): "inherit" | "light" | "dark" {
  return theme === "system" ? "inherit" : theme;
}
