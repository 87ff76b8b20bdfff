// The page's first frame with something in it, for what need not be in that
// frame: parts that show nothing until used (a tooltip's or a menu's wrapper)
// or that measure themselves in place are mounted right after it, so the
// first screen paints without waiting for them.
import { useSyncExternalStore } from "react";

let done = false;
let started = false;
const listeners = new Set<() => void>();

function finish(): void {
  if (done) return;
  done = true;
  for (const listener of [...listeners]) listener();
}

// Started by the first component that asks, from its effect: the frame after
// that is the one that shows it. A window that draws no frames (hidden) is
// told after a moment all the same.
function start(): void {
  if (started) return;
  started = true;
  const fallback = window.setTimeout(finish, 200);
  requestAnimationFrame(() => {
    window.clearTimeout(fallback);
    window.setTimeout(finish, 0);
  });
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  start();
  return () => listeners.delete(listener);
}

const isDone = () => done;

// True from the frame after the page's first paint on.
export function useFirstPaintDone(): boolean {
  return useSyncExternalStore(subscribe, isDone, isDone);
}
