// Live events are queued and merged together once per animation frame, so a
// burst of events renders once. A background tab gets no animation frames: a
// timer flushes there instead, and a long queue is flushed at once so it never
// grows without bound.

export interface FrameScheduler {
  requestFrame(callback: () => void): unknown;
  cancelFrame(handle: unknown): void;
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export const browserScheduler: FrameScheduler = {
  requestFrame: (callback) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => callback()) : null),
  cancelFrame: (handle) => {
    if (handle !== null && typeof cancelAnimationFrame === "function") cancelAnimationFrame(handle as number);
  },
  setTimer: (callback, ms) => setTimeout(callback, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// How long a queued event may wait when no frame comes (a hidden page).
export const FLUSH_FALLBACK_MS = 100;
// A queue this long is merged at once.
export const MAX_QUEUED_EVENTS = 5000;

export class EventQueue<T> {
  private queue: T[] = [];
  private frame: unknown = null;
  private timer: unknown = null;
  private disposed = false;

  constructor(
    private readonly flush: (items: T[]) => void,
    private readonly scheduler: FrameScheduler = browserScheduler,
    private readonly fallbackMs = FLUSH_FALLBACK_MS,
    private readonly maxQueued = MAX_QUEUED_EVENTS,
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

  private run(fromFrame: boolean): void {
    if (fromFrame) this.frame = null;
    else this.timer = null;
    this.flushNow();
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
    this.flush(items);
  }

  // Drops what is queued; later pushes are ignored.
  dispose(): void {
    this.flushNow();
    this.disposed = true;
    this.queue = [];
  }
}
