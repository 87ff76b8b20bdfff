import { describe, expect, test } from "vitest";

import { browserLanguage, defaultAppearance, readAppearance } from "./preferences";
import type { TranslationTree } from "./translationTree";
import { LANGUAGES, translate, translations } from "./translations";

describe("translate", () => {
  const table: Record<string, TranslationTree> = {
    en: { settings: { tabs: { general: "General" }, only: { english: "English only" } } },
    fr: { settings: { tabs: { general: "Général" } } },
  };

  test.each([
    ["fr", "settings.tabs.general", "Général"],
    // Missing in French: the English text.
    ["fr", "settings.only.english", "English only"],
    // A language without a table: English.
    ["de", "settings.tabs.general", "General"],
    // Missing everywhere: the key itself.
    ["fr", "settings.tabs.missing", "settings.tabs.missing"],
    ["en", "nowhere", "nowhere"],
    // A section is not a text.
    ["en", "settings.tabs", "settings.tabs"],
    ["en", "settings.tabs.general.deeper", "settings.tabs.general.deeper"],
  ])("%s %j -> %j", (language, key, expected) => {
    expect(translate(language, key, table)).toBe(expected);
  });

  test.each([
    ["en", ["General", "Appearance", "Shortcuts", "Advanced"]],
    ["zh", ["常规", "外观", "快捷键", "高级"]],
    ["es", ["General", "Apariencia", "Atajos", "Avanzado"]],
    ["fr", ["Général", "Apparence", "Raccourcis", "Avancé"]],
  ])("the tab names in %s", (language, names) => {
    const keys = ["general", "appearance", "shortcuts", "advanced"].map((tab) => `settings.tabs.${tab}`);
    expect(keys.map((key) => translate(language, key))).toEqual(names);
  });

  // Every language carries every key of the English table.
  function keysOf(tree: TranslationTree, prefix = ""): string[] {
    return Object.entries(tree).flatMap(([key, value]) =>
      typeof value === "string" ? [prefix + key] : keysOf(value, `${prefix}${key}.`),
    );
  }
  test.each(LANGUAGES.filter((l) => l !== "en"))("%s has the English table's keys", (language) => {
    expect(keysOf(translations[language]).sort()).toEqual(keysOf(translations.en).sort());
  });
});

describe("readAppearance", () => {
  const defaults = defaultAppearance("en");
  test.each<[string, Record<string, unknown>, Partial<typeof defaults>]>([
    ["nothing stored", {}, {}],
    ["an empty accent colour", { accentColor: "" }, { accentColor: "blue" }],
    ["an accent colour that is no text", { accentColor: 7 }, { accentColor: "blue" }],
    ["a stored accent colour", { accentColor: "teal" }, { accentColor: "teal" }],
    ['showTrayIcon as the text "false"', { showTrayIcon: "false" }, { showTrayIcon: true }],
    ["showTrayIcon false", { showTrayIcon: false }, { showTrayIcon: false }],
    ['transparentSidebar as the text "true"', { transparentSidebar: "true" }, { transparentSidebar: false }],
    ["an empty theme", { theme: "" }, { theme: "system" }],
    ["a stored theme", { theme: "dark" }, { theme: "dark" }],
    ["a font size that is no text", { fontSize: 3 }, { fontSize: "medium" }],
    ["a language and a radius", { language: "zh", radius: "full" }, { language: "zh", radius: "full" }],
    [
      "the free-text fields",
      { toolbarStyle: "text", truncateStyle: "" },
      { toolbarStyle: "text", truncateStyle: "tail" },
    ],
  ])("%s", (_, stored, changes) => {
    expect(readAppearance(stored, defaults)).toEqual({ ...defaults, ...changes });
  });

  test.each([
    [["zh-CN"], "zh"],
    [["fr"], "fr"],
    [["de-DE"], "en"],
    [[], "en"],
  ])("the browser language %j gives %s", (languages, expected) => {
    expect(browserLanguage(languages)).toBe(expected);
  });
});
