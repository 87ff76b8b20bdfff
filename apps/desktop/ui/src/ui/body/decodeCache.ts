// Decoded bodies by owner (session and part), encoding and fingerprint, so
// switching tabs or views does not decode again. Bounded by total size; the oldest go first.
const LIMIT_BYTES = 32 * 1024 * 1024;
const entries = new Map<string, Uint8Array>();
let total = 0;

export function cachedDecoded(key: string): Uint8Array | undefined {
  const hit = entries.get(key);
  if (hit) {
    entries.delete(key);
    entries.set(key, hit);
  }
  return hit;
}

export function storeDecoded(key: string, bytes: Uint8Array): void {
  forgetDecoded(key);
  if (bytes.length > LIMIT_BYTES) return;
  entries.set(key, bytes);
  total += bytes.length;
  for (const [oldest, value] of entries) {
    if (total <= LIMIT_BYTES) break;
    entries.delete(oldest);
    total -= value.length;
  }
}

export function forgetDecoded(key: string): void {
  const old = entries.get(key);
  if (!old) return;
  entries.delete(key);
  total -= old.length;
}
