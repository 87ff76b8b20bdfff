// A refresh that follows a stream of changes: the first change after a
// refresh starts the delay, later ones join it instead of pushing it back, so
// under steady traffic the refresh runs once per delay rather than never. An
// asynchronous refresh is not overlapped: changes during it start the next
// delay once it has ended.
export interface RefreshTimer {
  schedule(): void;
  cancel(): void;
}

const all = new Set<RefreshTimer>();

// Forgets every scheduled refresh (tests that drop their fake timers start
// clean with it).
export function cancelAllRefreshes(): void {
  for (const timer of all) timer.cancel();
}

// `spacingMs` (at least `delayMs`) keeps refreshes that far apart from start
// to start: a costly refresh runs that often under steady traffic, and still
// `delayMs` after the first change that follows a quiet spell.
export function refreshTimer(refresh: () => void | Promise<void>, delayMs: number, spacingMs = delayMs): RefreshTimer {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running = false;
  let again = false;
  let lastStart = -Infinity;

  const fire = () => {
    timer = null;
    lastStart = Date.now();
    let done: void | Promise<void>;
    try {
      done = refresh();
    } catch (error) {
      console.error(error);
      return;
    }
    if (!(done instanceof Promise)) return;
    running = true;
    const settle = () => {
      running = false;
      if (again) {
        again = false;
        start();
      }
    };
    done.then(settle, settle);
  };
  const start = () => {
    if (timer !== null) return;
    timer = setTimeout(fire, Math.max(delayMs, lastStart + spacingMs - Date.now()));
  };

  const handle: RefreshTimer = {
    schedule() {
      if (running) again = true;
      else start();
    },
    cancel() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      again = false;
      running = false;
      lastStart = -Infinity;
    },
  };
  all.add(handle);
  return handle;
}
