// The shell's key-value store: one file in the program's own data folder,
// shared by every window, opened once per window and kept open.
import { invoke } from "./transport";

export interface KeyValueStore {
  get<T>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<boolean>;
  save(): Promise<void>;
}

class ShellStore implements KeyValueStore {
  constructor(private readonly rid: number) {}

  async get<T>(key: string): Promise<T | undefined> {
    const [value, exists] = await invoke<[unknown, boolean]>("plugin:store|get", { rid: this.rid, key });
    return exists ? (value as T) : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    await invoke("plugin:store|set", { rid: this.rid, key, value });
  }

  async delete(key: string): Promise<boolean> {
    return invoke<boolean>("plugin:store|delete", { rid: this.rid, key });
  }

  async save(): Promise<void> {
    await invoke("plugin:store|save", { rid: this.rid });
  }
}

export async function loadStore(path: string): Promise<KeyValueStore> {
  const rid = await invoke<number>("plugin:store|load", { path });
  return new ShellStore(rid);
}

export const PREFERENCE_STORE_FILE = "vantrel.dat";

let preferenceStore: Promise<KeyValueStore> | null = null;

// The interface's preferences ("appearance.", "shortcuts.", "behavior." and
// "onboarding." keys). A failed load is tried again at the next call.
export function getPreferenceStore(): Promise<KeyValueStore> {
  if (!preferenceStore) {
    preferenceStore = loadStore(PREFERENCE_STORE_FILE).catch((error: unknown) => {
      preferenceStore = null;
      throw error;
    });
  }
  return preferenceStore;
}
