// Live events are queued and merged together once per animation frame, so a
// burst of events renders once. Under heavy traffic (many events a frame) the
// merges are spaced out further: every merge re-renders the visible rows, and
// a few renders a second keep the table current while leaving the main thread
// free for scrolling and typing. A background tab gets no animation frames: a
// timer flushes there instead, and a long queue is flushed at once so it never
// grows without bound.

export interface FrameScheduler {
  requestFrame(callback: () => void): unknown;
  cancelFrame(handle: unknown): void;
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  now(): number;
}

export const browserScheduler: FrameScheduler = {
  requestFrame: (callback) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => callback()) : null),
  cancelFrame: (handle) => {
    if (handle !== null && typeof cancelAnimationFrame === "function") cancelAnimationFrame(handle as number);
  },
  setTimer: (callback, ms) => setTimeout(callback, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  now: () => performance.now(),
};

// How long a queued event may wait when no frame comes (a hidden page).
export const FLUSH_FALLBACK_MS = 100;
// A queue this long is merged at once.
export const MAX_QUEUED_EVENTS = 5000;
// With this many events waiting, a frame merges them only when the last merge
// is old enough: BURST_INTERVAL_MS, or twice what the last merge cost (from
// the merge to the next frame, which waits for its render) so that merging
// and rendering take at most about half the main thread, but never more than
// BURST_MAX_INTERVAL_MS (well inside the half second a session may take to
// reach the table).
export const BURST_EVENTS = 256;
export const BURST_INTERVAL_MS = 100;
export const BURST_MAX_INTERVAL_MS = 250;

export interface BurstSpacing {
  events: number;
  intervalMs: number;
  maxIntervalMs: number;
}

export class EventQueue<T> {
  private queue: T[] = [];
  private frame: unknown = null;
  private timer: unknown = null;
  private disposed = false;
  private lastFlush = -Infinity;
  // Set by a merge made in a frame until the next frame shows what it cost.
  private measuring = false;
  private cost = 0;
  private lastSize = 0;

  constructor(
    private readonly flush: (items: T[]) => void,
    private readonly scheduler: FrameScheduler = browserScheduler,
    private readonly fallbackMs = FLUSH_FALLBACK_MS,
    private readonly maxQueued = MAX_QUEUED_EVENTS,
    private readonly burst: BurstSpacing = { events: BURST_EVENTS, intervalMs: BURST_INTERVAL_MS, maxIntervalMs: BURST_MAX_INTERVAL_MS },
  ) {}

  get size(): number {
    return this.queue.length;
  }

  push(item: T): void {
    if (this.disposed) return;
    this.queue.push(item);
    if (this.queue.length >= this.maxQueued) this.flushNow();
    else this.schedule();
  }

  private schedule(): void {
    if (this.frame === null) this.frame = this.scheduler.requestFrame(() => this.run(true));
    if (this.timer === null) this.timer = this.scheduler.setTimer(() => this.run(false), this.fallbackMs);
  }

  private spacing(): number {
    return Math.min(Math.max(this.cost * 2, this.burst.intervalMs), this.burst.maxIntervalMs);
  }

  private run(fromFrame: boolean): void {
    const now = this.scheduler.now();
    if (fromFrame) {
      this.frame = null;
      if (this.measuring) {
        this.measuring = false;
        this.cost = now - this.lastFlush;
      }
    } else this.timer = null;
    const wait = this.lastFlush + this.spacing() - now;
    if (wait > 0 && this.queue.length >= this.burst.events) {
      if (fromFrame) this.frame = this.scheduler.requestFrame(() => this.run(true));
      else this.timer = this.scheduler.setTimer(() => this.run(false), wait);
      return;
    }
    this.flushNow();
    if (fromFrame && this.lastFlush === now && this.lastSize >= this.burst.events) {
      this.measuring = true;
      this.frame ??= this.scheduler.requestFrame(() => this.run(true));
    }
  }

  flushNow(): void {
    if (this.frame !== null) {
      this.scheduler.cancelFrame(this.frame);
      this.frame = null;
    }
    if (this.timer !== null) {
      this.scheduler.clearTimer(this.timer);
      this.timer = null;
    }
    if (this.queue.length === 0 || this.disposed) return;
    const items = this.queue;
    this.queue = [];
    this.lastFlush = this.scheduler.now();
    this.lastSize = items.length;
    this.flush(items);
  }

  // Drops what is queued; later pushes are ignored.
  dispose(): void {
    this.flushNow();
    this.disposed = true;
    this.queue = [];
  }
}
