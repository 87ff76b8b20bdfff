// The diff tool's language choice and its two sides.
export const DIFF_LANGUAGES = [
  { value: "text", label: "Text" },
  { value: "json", label: "JSON" },
  { value: "javascript", label: "JavaScript" },
  { value: "html", label: "HTML" },
  { value: "xml", label: "XML" },
  { value: "yaml", label: "YAML" },
] as const;

export type DiffLanguage = (typeof DIFF_LANGUAGES)[number]["value"];

export function isDiffLanguage(value: unknown): value is DiffLanguage {
  return DIFF_LANGUAGES.some((language) => language.value === value);
}

// The code editor's name for the language.
export function editorLanguage(language: DiffLanguage): string {
  return language === "text" ? "plaintext" : language;
}

export interface DiffSides {
  original: string;
  modified: string;
}

export function swapSides(sides: DiffSides): DiffSides {
  return { original: sides.modified, modified: sides.original };
}
