// Live events are queued and merged together once per animation frame, so a
// burst of events renders once. Under heavy traffic (many events a frame) the
// merges are spaced out further: every merge re-renders the visible rows, and
// a few renders a second keep the table current while leaving the main thread
// free for scrolling and typing. A background tab gets no animation frames: a
// timer flushes there instead, and a long queue is flushed at once so it never
// grows without bound. On a shown page a merge goes in slices: however much
// waited (a pause, a hidden moment, a catch-up), one task merges for a bounded
// time and leaves the rest to the next frame, which draws what went in first.

export interface FrameScheduler {
  // `callback` is given the time its frame began: the time from there to the
  // call is what drawing the frame cost.
  requestFrame(callback: (frameStart: number) => void): unknown;
  cancelFrame(handle: unknown): void;
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  now(): number;
  // Runs `callback` once the current script is done, with the work it set off
  // in the same task (a store update renders in a microtask).
  afterScript(callback: () => void): void;
  // Whether the page is hidden (no frames come, nobody sees a long task).
  hidden(): boolean;
}

interface FrameHandle {
  raf: number;
  cancelled: boolean;
}

// A task of its own, queued behind what is waiting already.
const runSoon: (callback: () => void) => void = (() => {
  if (typeof MessageChannel === "undefined") return (callback) => void setTimeout(callback, 0);
  const waiting: Array<() => void> = [];
  const channel = new MessageChannel();
  channel.port1.onmessage = () => waiting.shift()?.();
  return (callback) => {
    waiting.push(callback);
    channel.port2.postMessage(null);
  };
})();

// The frame's callback runs in a task of its own right after the frame: a
// merge made there is drawn by the next frame, so merging and rendering it
// (the rows' layout and paint) are two tasks instead of one long one, and a
// frame of scrolling is never held up by a merge inside it.
export const browserScheduler: FrameScheduler = {
  requestFrame: (callback) => {
    if (typeof requestAnimationFrame !== "function") return null;
    const handle: FrameHandle = { raf: 0, cancelled: false };
    handle.raf = requestAnimationFrame(() => {
      const frameStart = performance.now();
      runSoon(() => {
        if (!handle.cancelled) callback(frameStart);
      });
    });
    return handle;
  },
  cancelFrame: (handle) => {
    if (handle === null) return;
    const frame = handle as FrameHandle;
    frame.cancelled = true;
    if (typeof cancelAnimationFrame === "function") cancelAnimationFrame(frame.raf);
  },
  setTimer: (callback, ms) => setTimeout(callback, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  now: () => performance.now(),
  afterScript: (callback) => queueMicrotask(callback),
  hidden: () => typeof document !== "undefined" && document.visibilityState === "hidden",
};

// How long a queued event may wait when no frame comes (a hidden page).
export const FLUSH_FALLBACK_MS = 100;
// A queue this long is merged at once.
export const MAX_QUEUED_EVENTS = 5000;
// Heavy traffic: this many events waiting, or events coming at this many per
// BURST_INTERVAL_MS since the last merge. Then a frame merges them only when
// the last merge is old enough: twice what it cost the main thread (the merge
// with its render, and the frame after it that draws its rows; not the idle
// time between them), so that merging and drawing take at most about half the
// main thread, but no less than BURST_INTERVAL_MS and never more than
// BURST_MAX_INTERVAL_MS. The spacing is what a completed session waits before
// it is even merged, and it should be on screen within 150 ms of its end: the
// cap holds even where merging and drawing cost more than half the main
// thread. The rate matters as well as the count: with a merge out of the
// frame, frames keep coming every 16 ms, and a stream of a few thousand events
// a second never piles up in one of them. Frames come every 16 ms or so: a
// frame less than FRAME_SLACK_MS short of the spacing merges, rather than the
// events waiting most of a frame more.
export const BURST_EVENTS = 64;
export const BURST_INTERVAL_MS = 50;
export const BURST_MAX_INTERVAL_MS = 100;
export const FRAME_SLACK_MS = 4;
// A merge hands the events over MERGE_SLICE_EVENTS at a time, and one task
// goes on to another slice only within MERGE_BUDGET_MS of its start. At full
// traffic a merge costs 10 to 30 ms of script and goes in whole: each merge
// renders the rows again, and cutting those short makes more of them. Only
// one that would hold the page much longer (a queue that filled while the
// page's code was still cold, as when traffic starts, or that waited behind a
// long task) is cut, with the render of the rows on top of the budget. The
// rest goes in at the next frame (or by the timer, when no frame comes),
// before anything newer.
export const MERGE_SLICE_EVENTS = 256;
export const MERGE_BUDGET_MS = 30;

export interface MergeSlices {
  events: number;
  budgetMs: number;
}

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
  // What the last merge measured cost: its own script, then the frame after.
  private mergeCost = 0;
  private cost = 0;
  private pull: ((done: () => void) => void) | null = null;
  private pullHeldMs = 0;
  // The pull asked for and not answered yet.
  private pulling: object | null = null;
  // Set while what a merge's budget left waits for the next frame.
  private continuing: object | null = null;

  constructor(
    private readonly flush: (items: T[]) => void,
    private readonly scheduler: FrameScheduler = browserScheduler,
    private readonly fallbackMs = FLUSH_FALLBACK_MS,
    private readonly maxQueued = MAX_QUEUED_EVENTS,
    private readonly burst: BurstSpacing = {
      events: BURST_EVENTS,
      intervalMs: BURST_INTERVAL_MS,
      maxIntervalMs: BURST_MAX_INTERVAL_MS,
    },
    private readonly slices: MergeSlices = { events: MERGE_SLICE_EVENTS, budgetMs: MERGE_BUDGET_MS },
  ) {}

  get size(): number {
    return this.queue.length;
  }

  push(item: T): void {
    if (this.disposed) return;
    this.queue.push(item);
    // A merge goes on at the next frame: it takes this one too.
    if (this.continuing !== null) return;
    if (this.queue.length >= this.maxQueued) this.flushNow();
    else this.schedule();
  }

  private schedule(): void {
    if (this.frame === null) this.frame = this.scheduler.requestFrame((start) => this.run(true, start));
    if (this.timer === null) this.timer = this.scheduler.setTimer(() => this.run(false), this.fallbackMs);
  }

  private spacing(): number {
    return Math.min(Math.max(this.cost * 2, this.burst.intervalMs), this.burst.maxIntervalMs);
  }

  private heavy(now: number): boolean {
    const count = this.queue.length;
    // A pull took all the source had at the last merge: what came since has
    // reached the queue only up to the source's last hand-over.
    const since = now - this.lastFlush - (this.pull ? this.pullHeldMs : 0);
    return count >= this.burst.events || count * this.burst.intervalMs >= this.burst.events * Math.max(1, since);
  }

  // Where the events are gathered before they reach the queue (a worker that
  // hands them over every `heldMs`), `pull` asks for those gathered so far
  // and calls `done` once they are pushed: a merge in a frame asks first, so
  // that it carries the freshest events. A merge by the timer (no frames) or
  // at once does not wait for it.
  pullBeforeMerge(pull: ((done: () => void) => void) | null, heldMs = 0): void {
    this.pull = pull;
    this.pullHeldMs = heldMs;
  }

  // A frame after a measured merge: what the merge cost, with the frame that
  // drew it.
  private frameCame(now: number, frameStart: number): void {
    this.frame = null;
    if (this.measuring) {
      this.measuring = false;
      this.cost = this.mergeCost + Math.max(0, now - Math.max(frameStart, this.lastFlush + this.mergeCost));
    }
  }

  private run(fromFrame: boolean, frameStart = 0): void {
    const now = this.scheduler.now();
    if (fromFrame) {
      this.frameCame(now, frameStart);
      // Asked already: the answer merges.
      if (this.pulling !== null) return;
    } else this.timer = null;
    const wait = this.lastFlush + this.spacing() - now;
    const heavy = this.heavy(now);
    if (heavy && wait > (fromFrame ? FRAME_SLACK_MS : 0)) {
      if (fromFrame) this.frame = this.scheduler.requestFrame((start) => this.run(true, start));
      else this.timer = this.scheduler.setTimer(() => this.run(false), wait);
      return;
    }
    if (fromFrame && this.pull && this.queue.length > 0) {
      const asked = {};
      this.pulling = asked;
      this.pull(() => {
        if (this.pulling !== asked) return;
        this.pulling = null;
        this.merge(heavy);
      });
      return;
    }
    this.merge(fromFrame && heavy);
  }

  private merge(measure: boolean): void {
    const size = this.queue.length;
    this.flushNow();
    if (measure && size > 0) {
      this.measuring = true;
      const started = this.lastFlush;
      this.mergeCost = this.scheduler.now() - started;
      this.scheduler.afterScript(() => {
        if (this.lastFlush === started) this.mergeCost = this.scheduler.now() - started;
      });
      this.frame ??= this.scheduler.requestFrame((start) => this.run(true, start));
    }
  }

  // Merges what is queued: on a shown page for as long as the budget of a
  // task allows, the rest at the next frame.
  flushNow(): void {
    this.mergeQueued(this.scheduler.hidden() ? Infinity : this.slices.budgetMs);
  }

  private mergeQueued(budgetMs: number): void {
    this.pulling = null;
    this.continuing = null;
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
    const started = this.scheduler.now();
    this.lastFlush = started;
    const step = Math.max(1, this.slices.events);
    let at = 0;
    for (;;) {
      const end = Math.min(at + step, items.length);
      this.flush(at === 0 && end === items.length ? items : items.slice(at, end));
      at = end;
      if (at >= items.length) return;
      if (this.scheduler.now() - started >= budgetMs) break;
    }
    // Ahead of anything a merge may have queued meanwhile.
    const rest = items.slice(at);
    this.queue = this.queue.length > 0 ? rest.concat(this.queue) : rest;
    const token = {};
    this.continuing = token;
    this.frame = this.scheduler.requestFrame((start) => {
      if (this.continuing !== token) return;
      this.frameCame(this.scheduler.now(), start);
      this.flushNow();
    });
    this.timer = this.scheduler.setTimer(() => {
      if (this.continuing !== token) return;
      this.timer = null;
      this.flushNow();
    }, this.fallbackMs);
  }

  // Merges what is queued, all of it; later pushes are ignored.
  dispose(): void {
    this.mergeQueued(Infinity);
    this.disposed = true;
    this.queue = [];
  }
}
