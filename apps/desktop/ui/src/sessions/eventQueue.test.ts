import { describe, expect, test } from "vitest";

import { EventQueue, FRAME_SLACK_MS } from "./eventQueue";
import { manual } from "./eventQueueTesting";

// A queue under heavy traffic (50 events or more, merges 100 to 250 ms apart):
// the function that pushes a burst of 60 events into it.
function burstingQueue(clock: ReturnType<typeof manual>, fallbackMs: number, flush: (items: number[]) => void) {
  const queue = new EventQueue<number>(flush, clock.scheduler, fallbackMs, 5000, {
    events: 50,
    intervalMs: 100,
    maxIntervalMs: 250,
  });
  return () => {
    for (let i = 0; i < 60; i++) queue.push(i);
  };
}

describe("EventQueue", () => {
  test("a burst is flushed once, at the next frame, in arrival order", () => {
    const clock = manual();
    const flushed: number[][] = [];
    const queue = new EventQueue<number>((items) => flushed.push(items), clock.scheduler);
    for (let i = 0; i < 100; i++) queue.push(i);
    expect(flushed).toEqual([]);
    expect(clock.pending()).toEqual({ frames: 1, timers: 1 });
    clock.frame();
    expect(flushed).toEqual([Array.from({ length: 100 }, (_, i) => i)]);
    // The fallback timer went with the frame.
    expect(clock.pending().timers).toBe(0);
  });

  test("without frames (a hidden page) the timer flushes", () => {
    const clock = manual();
    const flushed: string[][] = [];
    const queue = new EventQueue<string>((items) => flushed.push(items), clock.scheduler);
    queue.push("a");
    queue.push("b");
    clock.timeout();
    expect(flushed).toEqual([["a", "b"]]);
    expect(clock.pending()).toEqual({ frames: 0, timers: 0 });
  });

  test("a long queue is flushed at once", () => {
    const clock = manual();
    const sizes: number[] = [];
    const queue = new EventQueue<number>((items) => sizes.push(items.length), clock.scheduler, 100, 10);
    for (let i = 0; i < 25; i++) queue.push(i);
    expect(sizes).toEqual([10, 10]);
    expect(queue.size).toBe(5);
  });

  // A queue whose heavy traffic is 50 events at a frame, merged at most every
  // 100 ms (250 at the longest), with the sizes of its merges.
  const heavyTrafficQueue = () => {
    const clock = manual();
    const sizes: number[] = [];
    const queue = new EventQueue<number>((items) => sizes.push(items.length), clock.scheduler, 100, 5000, {
      events: 50,
      intervalMs: 100,
      maxIntervalMs: 250,
    });
    const push = (count: number) => {
      for (let i = 0; i < count; i++) queue.push(i);
    };
    return { clock, sizes, push };
  };

  test("under heavy traffic a frame merges only when the last merge is old enough; light traffic merges every frame", () => {
    const { clock, sizes, push } = heavyTrafficQueue();
    push(60);
    clock.frame();
    expect(sizes).toEqual([60]);
    // 40 ms later: a burst waits for later frames...
    push(60);
    clock.advance(40);
    clock.frame();
    clock.advance(40);
    clock.frame();
    expect(sizes).toEqual([60]);
    expect(clock.pending().frames).toBe(1);
    push(60);
    // ...and goes in at the first frame 100 ms after the last merge.
    clock.advance(20);
    clock.frame();
    expect(sizes).toEqual([60, 120]);
    // A few events go in at the very next frame.
    push(3);
    clock.advance(16);
    clock.frame();
    expect(sizes).toEqual([60, 120, 3]);
  });

  test("events coming fast count as heavy traffic though few wait at each frame", () => {
    const { clock, sizes, push } = heavyTrafficQueue();
    push(60);
    clock.frame();
    // 20 events a 16 ms frame (1,250 a second): each frame has fewer than 50,
    // and they still wait out the 100 ms (the frame at 96 ms is close enough).
    for (let t = 16; t < 96; t += 16) {
      push(20);
      clock.advance(16);
      clock.frame();
    }
    expect(sizes).toEqual([60]);
    push(20);
    clock.advance(16);
    clock.frame();
    expect(sizes).toEqual([60, 120]);
    // 2 events a frame (125 a second) go in at once.
    push(2);
    clock.advance(200);
    clock.frame();
    push(2);
    clock.advance(16);
    clock.frame();
    expect(sizes).toEqual([60, 120, 2, 2]);
  });

  test("a burst waiting for frames is still merged by the timer", () => {
    const clock = manual();
    const sizes: number[] = [];
    const queue = new EventQueue<number>((items) => sizes.push(items.length), clock.scheduler, 100, 5000, {
      events: 50,
      intervalMs: 100,
      maxIntervalMs: 250,
    });
    for (let i = 0; i < 60; i++) queue.push(i);
    clock.frame();
    for (let i = 0; i < 60; i++) queue.push(i);
    clock.advance(10);
    clock.frame();
    // No more frames (the page was hidden): the timer waits out the interval.
    clock.advance(40);
    clock.timeout();
    expect(sizes).toEqual([60]);
    clock.advance(50);
    clock.timeout();
    expect(sizes).toEqual([60, 60]);
  });

  test("a merge that delays the next frame spaces the next ones by twice its cost, up to the cap", () => {
    const clock = manual();
    const sizes: number[] = [];
    let mergeMs = 0;
    const burst = burstingQueue(clock, 100, (items) => {
      sizes.push(items.length);
      clock.advance(mergeMs);
    });
    burst();
    mergeMs = 80;
    clock.frame();
    // Its render held the next frame back 80 ms: the next merge waits 160 ms.
    burst();
    clock.frame();
    clock.advance(70);
    clock.frame();
    expect(sizes).toEqual([60]);
    clock.advance(10);
    mergeMs = 200;
    clock.frame();
    expect(sizes).toEqual([60, 60]);
    // 200 ms of render: capped at 250 ms.
    burst();
    clock.frame();
    clock.advance(40);
    clock.frame();
    expect(sizes).toEqual([60, 60]);
    clock.advance(10);
    clock.frame();
    expect(sizes).toEqual([60, 60, 60]);
  });

  // A merge of 60 events that costs `mergeMs` of script, then `idleMs` until
  // the next frame, which draws for `drawMs`: when the next burst goes in, with
  // frames every millisecond (so the first within FRAME_SLACK_MS of it).
  test.each([
    // The time the main thread waits for the next frame is not a cost.
    { mergeMs: 10, idleMs: 30, drawMs: 0, next: 100 },
    { mergeMs: 30, idleMs: 10, drawMs: 30, next: 120 },
    { mergeMs: 60, idleMs: 0, drawMs: 40, next: 200 },
  ])(
    "a merge of $mergeMs ms drawn in $drawMs ms, $idleMs ms apart, is followed by the next $next ms later",
    ({ mergeMs, idleMs, drawMs, next }) => {
      const clock = manual();
      const merged: number[] = [];
      const burst = burstingQueue(clock, 1000, () => {
        merged.push(clock.scheduler.now());
        clock.advance(mergeMs);
      });
      burst();
      clock.frame();
      burst();
      clock.advance(idleMs);
      clock.frame(drawMs);
      while (merged.length < 2) {
        clock.advance(1);
        clock.frame();
      }
      expect(merged[1] - merged[0]).toBe(next - FRAME_SLACK_MS);
    },
  );

  test("a frame a little short of the spacing merges rather than wait for the next one", () => {
    const { clock, sizes, push } = heavyTrafficQueue();
    push(60);
    clock.frame();
    push(60);
    clock.advance(90);
    clock.frame();
    expect(sizes).toEqual([60]);
    // 97 ms after the last merge, 100 ms due: the frame after would be 113.
    clock.advance(7);
    clock.frame();
    expect(sizes).toEqual([60, 60]);
  });

  // Full traffic through the default queue: 2,000 sessions a second, two
  // events each, that is 64 events every 16 ms, also while a merge's render
  // holds the frames back `costMs`. The longest any event waited for its merge.
  const longestWait = (costMs: number) => {
    const clock = manual();
    const waits: number[] = [];
    let merged = false;
    const queue = new EventQueue<number>((items) => {
      merged = true;
      for (const at of items) waits.push(clock.scheduler.now() - at);
    }, clock.scheduler);
    let busyUntil = 0;
    for (let t = 0; t < 5000; t += 16) {
      for (let i = 0; i < 64; i++) queue.push(clock.scheduler.now());
      if (t >= busyUntil) {
        merged = false;
        clock.frame();
        if (merged) busyUntil = t + costMs;
      }
      clock.advance(16);
    }
    expect(waits.length).toBeGreaterThan(10000);
    return Math.max(...waits);
  };

  test.each([
    // Cheap merges come every few frames: no event waits much over 50 ms.
    { costMs: 16, atMost: 50 + 16 },
    { costMs: 32, atMost: 64 + 16 },
    // Costly ones are spaced by twice their cost, but never over 100 ms.
    { costMs: 80, atMost: 100 + 16 },
    // One that holds the frames back longer holds its events as long, no more.
    { costMs: 200, atMost: 200 + 16 },
  ])("at full traffic, with merges costing $costMs ms, no event waits over $atMost ms", ({ costMs, atMost }) => {
    expect(longestWait(costMs)).toBeLessThanOrEqual(atMost);
  });

  // A queue whose events are gathered elsewhere first: `gathered` is what a
  // pull would bring, `answer` answers the pull asked for.
  const pullingQueue = (heldMs = 0) => {
    const clock = manual();
    const flushed: number[][] = [];
    const queue = new EventQueue<number>((items) => flushed.push(items), clock.scheduler);
    const gathered: number[] = [];
    let asked: (() => void) | null = null;
    let pulls = 0;
    queue.pullBeforeMerge((done) => {
      pulls += 1;
      asked = done;
    }, heldMs);
    const answer = () => {
      for (const item of gathered.splice(0)) queue.push(item);
      const done = asked;
      asked = null;
      done?.();
    };
    return { clock, flushed, queue, gathered, answer, pulls: () => pulls };
  };

  test("a frame's merge first takes what was gathered elsewhere, in order, once", () => {
    const { clock, flushed, queue, gathered, answer, pulls } = pullingQueue();
    queue.push(1);
    gathered.push(2, 3);
    clock.frame();
    expect(flushed).toEqual([]);
    expect(pulls()).toBe(1);
    // A frame while the answer is on its way neither merges nor asks again.
    queue.push(4);
    clock.frame();
    expect(pulls()).toBe(1);
    expect(flushed).toEqual([]);
    answer();
    expect(flushed).toEqual([[1, 4, 2, 3]]);
    expect(clock.pending()).toEqual({ frames: 0, timers: 0 });
  });

  test("a pull never answered does not hold the events: the timer merges them", () => {
    const { clock, flushed, queue, answer, pulls } = pullingQueue();
    queue.push(1);
    clock.frame();
    queue.push(2);
    clock.timeout();
    expect(flushed).toEqual([[1, 2]]);
    // Answered late: nothing more to merge, and the next merge asks afresh.
    answer();
    expect(flushed).toEqual([[1, 2]]);
    queue.push(3);
    clock.frame();
    expect(pulls()).toBe(2);
    answer();
    expect(flushed).toEqual([[1, 2], [3]]);
  });

  test("after a pull, the events handed over later count as coming since the source's last hand-over", () => {
    // 2 events a millisecond, handed over every 16 ms: the first batch after
    // a merge holds 16 ms more than the time since the merge shows.
    const { clock, flushed, queue, gathered, answer, pulls } = pullingQueue(16);
    for (let i = 0; i < 100; i++) queue.push(i);
    clock.frame();
    answer();
    expect(flushed.map((items) => items.length)).toEqual([100]);
    clock.advance(10);
    clock.frame();
    clock.advance(20);
    for (let i = 0; i < 36; i++) queue.push(i);
    clock.frame();
    // 36 events 30 ms after the merge: heavy traffic still, so they wait.
    expect(pulls()).toBe(1);
    gathered.push(1, 2, 3);
    clock.advance(18);
    clock.frame();
    expect(pulls()).toBe(2);
    answer();
    expect(flushed.map((items) => items.length)).toEqual([100, 39]);
  });

  test("dispose flushes what came and ignores the rest", () => {
    const clock = manual();
    const flushed: number[][] = [];
    const queue = new EventQueue<number>((items) => flushed.push(items), clock.scheduler);
    queue.push(1);
    queue.dispose();
    queue.push(2);
    clock.frame();
    clock.timeout();
    expect(flushed).toEqual([[1]]);
  });
});
