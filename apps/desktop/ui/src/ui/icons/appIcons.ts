// Small pictures for known client programs, looked up by process name. They
// are neutral glyphs of our own (a tile with a sign or letters), not the
// programs' logos.

function svg(body: string): string {
  const text = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24">${body}</svg>`;
  return `data:image/svg+xml,${encodeURIComponent(text)}`;
}

function tile(fill: string, inner: string): string {
  return svg(`<rect x="1" y="1" width="22" height="22" rx="6" fill="${fill}"/>${inner}`);
}

function letters(fill: string, label: string, color = "#fff", size = 10): string {
  return tile(
    fill,
    `<text x="12" y="12" dy="0.36em" text-anchor="middle" font-family="system-ui,sans-serif" font-weight="700" font-size="${size}" fill="${color}">${label}</text>`,
  );
}

// Monochrome glyphs: drawn dark on a light tile, shown inverted in dark mode.
function mono(inner: string): string {
  return svg(
    `<rect x="1" y="1" width="22" height="22" rx="6" fill="#e6e6e6"/><g fill="none" stroke="#1a1a1a" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">${inner}</g>`,
  );
}

function monoLetters(label: string, size = 10): string {
  return letters("#e6e6e6", label, "#1a1a1a", size);
}

// In table order: the first key a name contains wins, so "applemusic" must
// come before "apple".
export const IconsMap: ReadonlyArray<readonly [string, string]> = [
  ["curl", mono(`<path d="M6 8l4 4-4 4"/><path d="M12 17h6"/>`)],
  [
    "wechat",
    tile(
      "#3a9e5c",
      `<ellipse cx="10" cy="11" rx="5.5" ry="4.5" fill="#fff"/><ellipse cx="15" cy="14" rx="4.5" ry="3.6" fill="#d9f2e1"/>`,
    ),
  ],
  [
    "safari",
    tile(
      "#3b82c4",
      `<circle cx="12" cy="12" r="7" fill="none" stroke="#fff" stroke-width="1.6"/><path d="M9 15l2-4 4-2-2 4z" fill="#fff"/>`,
    ),
  ],
  [
    "cloudmusic",
    tile("#c0392b", `<path d="M14 6v8.5a2.5 2.5 0 1 1-2-2.45V8l5-1.5" fill="none" stroke="#fff" stroke-width="1.6"/>`),
  ],
  ["tiktok", mono(`<path d="M13 6v9a3 3 0 1 1-3-3"/><path d="M13 6c.5 2 2 3 4 3"/>`)],
  ["dingtalk", tile("#2f7de1", `<path d="M7 8l10 3-5 2 3 3-8-3 3-1z" fill="#fff"/>`)],
  [
    "chrome",
    tile(
      "#5f7f99",
      `<circle cx="12" cy="12" r="7" fill="none" stroke="#fff" stroke-width="1.6"/><circle cx="12" cy="12" r="2.8" fill="#fff"/>`,
    ),
  ],
  [
    "youtube",
    tile(
      "#b33a3a",
      `<rect x="5" y="7.5" width="14" height="9" rx="3" fill="#fff"/><path d="M11 10v4l3.5-2z" fill="#b33a3a"/>`,
    ),
  ],
  [
    "instagram",
    tile(
      "#9b5aa8",
      `<rect x="6" y="6" width="12" height="12" rx="4" fill="none" stroke="#fff" stroke-width="1.6"/><circle cx="12" cy="12" r="2.8" fill="none" stroke="#fff" stroke-width="1.6"/>`,
    ),
  ],
  ["chatgpt", mono(`<circle cx="12" cy="12" r="5.5"/><path d="M12 6.5v11M6.5 12h11"/>`)],
  [
    "applemusic",
    tile("#d94f6a", `<path d="M15 6v8.5a2.5 2.5 0 1 1-2-2.45V8.2L9 9.2v6.3a2.5 2.5 0 1 1-2-2.45V8l8-2z" fill="#fff"/>`),
  ],
  ["apple", mono(`<circle cx="12" cy="13" r="5"/><path d="M12 8c0-2 1-3 2.5-3.5"/>`)],
  [
    "iphone",
    tile(
      "#6b7280",
      `<rect x="8" y="4.5" width="8" height="15" rx="2" fill="none" stroke="#fff" stroke-width="1.6"/><path d="M11 17h2" stroke="#fff" stroke-width="1.6"/>`,
    ),
  ],
  ["twitter", mono(`<path d="M7 7l10 10M17 7L7 17"/>`)],
  ["notion", monoLetters("N", 12)],
  ["python", letters("#3b6ea5", "Py")],
  ["NeteaseMu", mono(`<circle cx="12" cy="12" r="6"/><circle cx="12" cy="12" r="2"/>`)],
  ["node", monoLetters("JS")],
];

const NEEDS_INVERT = new Set(["curl", "apple", "tiktok", "twitter", "node", "chatgpt", "notion", "NeteaseMu"]);

// The key a process name maps to: the exact key first, else the first key, in
// table order, that the lower-cased name contains.
export function appIconKey(name: string | null | undefined): string | undefined {
  if (typeof name !== "string" || name === "") return undefined;
  const exact = IconsMap.find(([key]) => key === name);
  if (exact) return exact[0];
  const lower = name.toLowerCase();
  return IconsMap.find(([key]) => lower.includes(key.toLowerCase()))?.[0];
}

// The built-in picture for a process name, or nothing.
export function getIconPathByAppName(name: string | null | undefined): string | undefined {
  const key = appIconKey(name);
  return key === undefined ? undefined : IconsMap.find(([k]) => k === key)?.[1];
}

// Whether the built-in picture of this process name is drawn inverted in dark mode.
export function getNeedsInvertInDarkMode(name: string | null | undefined): boolean {
  const key = appIconKey(name);
  return key !== undefined && NEEDS_INVERT.has(key);
}

// The letter a glyph without a picture shows.
export function initialOf(text: string | null | undefined): string {
  const first = typeof text === "string" ? [...text.trim()][0] : undefined;
  return first === undefined ? "?" : first.toUpperCase();
}
