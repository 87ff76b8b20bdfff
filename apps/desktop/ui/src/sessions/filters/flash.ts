// Which side-list rows are lit by new traffic. The store queues one entry per
// value seen; each row listens to its own key only, so a burst of traffic
// re-renders the rows that flash and nothing else.
import type { SidebarFlashEntry } from "../types";
import { FLASH_DURATION_MS } from "./constants";

export interface Flash {
  token: number;
  at: number;
}

type Listener = () => void;

export function flashKey(kind: string, value: string): string {
  return `${kind}\u0000${value}`;
}

export function createFlashBoard(now: () => number = () => Date.now()) {
  const flashes = new Map<string, Flash>();
  const listeners = new Map<string, Set<Listener>>();
  let lastSeq = 0;
  let token = 0;

  function notify(key: string) {
    for (const listener of listeners.get(key) ?? []) listener();
  }

  return {
    // Entries already queued when the list appears are not replayed.
    startAfter(seq: number) {
      lastSeq = Math.max(lastSeq, seq);
    },
    // Lights every queued entry numbered above the last one handled.
    take(queue: readonly SidebarFlashEntry[]) {
      let first = queue.length;
      while (first > 0 && queue[first - 1]!.seq > lastSeq) first -= 1;
      const lit = new Set<string>();
      for (let i = first; i < queue.length; i += 1) {
        const entry = queue[i]!;
        lastSeq = Math.max(lastSeq, entry.seq);
        lit.add(flashKey(entry.kind, entry.value));
      }
      const at = now();
      for (const key of lit) {
        token += 1;
        flashes.set(key, { token, at });
        notify(key);
      }
    },
    // The row's last flash until it is expired, else null.
    current(key: string): Flash | null {
      return flashes.get(key) ?? null;
    },
    // The milliseconds left of a flash; 0 once it is over.
    remaining(flash: Flash): number {
      return Math.max(0, FLASH_DURATION_MS - (now() - flash.at));
    },
    subscribe(key: string, listener: Listener): () => void {
      let set = listeners.get(key);
      if (!set) listeners.set(key, (set = new Set()));
      set.add(listener);
      return () => {
        set.delete(listener);
        if (set.size === 0) listeners.delete(key);
      };
    },
    // Ended flashes are forgotten (called from the row's timer).
    expire(key: string) {
      const flash = flashes.get(key);
      if (flash && now() - flash.at >= FLASH_DURATION_MS) {
        flashes.delete(key);
        notify(key);
      }
    },
  };
}

export type FlashBoard = ReturnType<typeof createFlashBoard>;
