// How the inspector lists headers: the stored order, the Set-Cookie values
// after the headers, then sorted by the context's priority list.

export type HeaderContext = "request" | "response" | "generic";

export const REQUEST_PRIORITY_HEADERS = [
  ":method",
  ":scheme",
  ":authority",
  ":path",
  "host",
  "content-type",
  "content-length",
  "accept",
  "authorization",
  "cookie",
  "user-agent",
  "referer",
  "origin",
] as const;

export const RESPONSE_PRIORITY_HEADERS = [
  "content-type",
  "content-length",
  "content-encoding",
  "cache-control",
  "etag",
  "last-modified",
  "expires",
  "server",
  "date",
  "location",
  "access-control-allow-origin",
] as const;

const PRIORITIES: Record<HeaderContext, readonly string[]> = {
  request: REQUEST_PRIORITY_HEADERS,
  response: RESPONSE_PRIORITY_HEADERS,
  generic: [],
};

export interface HeaderEntry {
  name: string;
  value: string;
  setCookie: boolean;
  // Position in the stored order (headers first, then the Set-Cookie values).
  index: number;
}

export type HeaderPairs = Record<string, string> | ReadonlyArray<readonly [string, string]>;

function pairs(headers: HeaderPairs | null | undefined): Array<[string, string]> {
  if (!headers) return [];
  if (Array.isArray(headers)) return headers.map(([name, value]) => [String(name), String(value ?? "")]);
  return Object.entries(headers as Record<string, string>).map(([name, value]) => [
    name,
    value == null ? "" : String(value),
  ]);
}

// The headers in their stored order followed by one "Set-Cookie" entry per
// value. A "set-cookie" header that repeats the separate list is left out so
// that no cookie shows twice.
export function headerEntries(
  headers: HeaderPairs | null | undefined,
  setCookies: readonly string[] = [],
): HeaderEntry[] {
  const entries: HeaderEntry[] = [];
  for (const [name, value] of pairs(headers)) {
    if (setCookies.length > 0 && name.toLowerCase() === "set-cookie") continue;
    entries.push({ name, value, setCookie: false, index: entries.length });
  }
  for (const value of setCookies) entries.push({ name: "Set-Cookie", value, setCookie: true, index: entries.length });
  return entries;
}

const collator = new Intl.Collator("en", { sensitivity: "base" });

export function sortHeaderEntries(entries: readonly HeaderEntry[], context: HeaderContext): HeaderEntry[] {
  const priority = PRIORITIES[context];
  const rank = (entry: HeaderEntry) => {
    const at = priority.indexOf(entry.name.toLowerCase());
    return at < 0 ? priority.length : at;
  };
  return [...entries].sort((a, b) => {
    const byRank = rank(a) - rank(b);
    if (byRank !== 0) return byRank;
    if (a.setCookie && b.setCookie) return a.index - b.index;
    return collator.compare(a.name, b.name) || collator.compare(a.value, b.value) || a.index - b.index;
  });
}

// "content-type" and "CONTENT-TYPE" both show as "Content-Type".
export function displayHeaderName(name: string): string {
  return name
    .toLowerCase()
    .replace(/(^|-)([a-z])/g, (_match, dash: string, letter: string) => dash + letter.toUpperCase());
}

// One "name: value" line per entry, the name as received.
export function headersCopyText(entries: readonly HeaderEntry[]): string {
  return entries.map((entry) => `${entry.name}: ${entry.value}`).join("\n");
}

// A header's value by name, in any case; undefined when absent.
export function headerValue(headers: HeaderPairs | null | undefined, name: string): string | undefined {
  const wanted = name.toLowerCase();
  for (const [key, value] of pairs(headers)) if (key.toLowerCase() === wanted) return value;
  return undefined;
}
