// The palette's text matching works on normalised texts: compatibility
// decomposition without diacritics, lower case, only letters, digits, blanks
// and "-", single blanks, trimmed. No React here.

const MARKS = /\p{M}+/gu;
const NOT_WORD = /[^\p{L}\p{N}\s-]/gu;
const BLANKS = /\s+/gu;
// Query tokens break at blanks and at these characters (the double quote,
// the single quote and the backtick included).
const TOKEN_BREAKS = /[\s/\\|,:;()[\]{}<>@~!#$%^&*+=?\-"'`]+/u;

export function normalizeText(text: string): string {
  return text.normalize("NFKD").replace(MARKS, "").toLowerCase().replace(NOT_WORD, " ").replace(BLANKS, " ").trim();
}

export function queryTokens(query: string): string[] {
  const normalized = normalizeText(query);
  if (normalized === "") return [];
  return normalized.split(TOKEN_BREAKS).filter((token) => token !== "");
}

// The registry's texts are few and stable; each is normalised once. The cache
// starts over when it grows past its bound (texts of a language change).
const CACHE_LIMIT = 4096;
const cache = new Map<string, string>();

export function normalizedOnce(text: string): string {
  let out = cache.get(text);
  if (out === undefined) {
    if (cache.size >= CACHE_LIMIT) cache.clear();
    out = normalizeText(text);
    cache.set(text, out);
  }
  return out;
}
