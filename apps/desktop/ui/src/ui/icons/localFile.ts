// The address an icon file of the program's caches (site icons, program
// icons) is shown through: the interface server's "/icon-file" route, the
// same in the native window and in a plain browser. An <img> cannot send the
// token, so the address carries a key derived from it (HMAC-SHA256 of "vantrel
// icon files" under the token) that opens nothing but those icon files; the
// server computes the same key and serves only images inside the two caches.
import { page } from "../../platform/transport";

const ICON_FILE_ROUTE = "/icon-file";
const KEY_PURPOSE = "vantrel icon files";

function hex(bytes: ArrayBuffer): string {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
}

function subtleCrypto(): SubtleCrypto | null {
  // Only a secure context has it; the interface's loopback address is one.
  return typeof globalThis.crypto !== "undefined" && globalThis.crypto.subtle ? globalThis.crypto.subtle : null;
}

export async function iconFileKey(token: string): Promise<string> {
  const subtle = subtleCrypto();
  if (!subtle) throw new Error("no Web Crypto in this page");
  const encoder = new TextEncoder();
  const key = await subtle.importKey("raw", encoder.encode(token), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  return hex(await subtle.sign("HMAC", key, encoder.encode(KEY_PURPOSE)));
}

// The route's address for one file: the path percent-encoded whole.
export function iconFileUrl(path: string, key: string): string {
  return `${ICON_FILE_ROUTE}?key=${encodeURIComponent(key)}&path=${encodeURIComponent(path)}`;
}

let key: string | null = null;
const listeners = new Set<() => void>();

// Settles once the key is known, or known to be out of reach (no token, no
// Web Crypto): then no icon file is shown and the glyphs stand in.
export const localFilesSettled: Promise<void> =
  page.token !== null && subtleCrypto() !== null
    ? iconFileKey(page.token).then(
        (value) => {
          key = value;
          for (const listener of listeners) listener();
        },
        (error: unknown) => {
          console.warn("Icon files cannot be shown in this page", error);
        },
      )
    : Promise.resolve();

// Whether an icon file can be shown at all in this page, now or once the key
// is computed; when not, asking the backend for one is pointless.
export function canShowLocalFiles(): boolean {
  return page.token !== null && subtleCrypto() !== null;
}

// For useSyncExternalStore: whether localFileUrl answers yet.
export function localFilesReady(): boolean {
  return key !== null;
}

export function subscribeLocalFiles(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function localFileUrl(path: string | null | undefined): string | null {
  const value = typeof path === "string" ? path.trim() : "";
  if (value === "" || key === null) return null;
  return iconFileUrl(value, key);
}
