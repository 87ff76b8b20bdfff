// The event queue's merges in slices: on a shown page a merge that outlasts
// its budget leaves the rest to the next frame.
import { describe, expect, test } from "vitest";

import { EventQueue, MERGE_BUDGET_MS, MERGE_SLICE_EVENTS } from "./eventQueue";
import { manual } from "./eventQueueTesting";

// A queue that merges 4 events at a time within a 10 ms budget, each slice
// costing `sliceMs`, with what each slice held and in which frame it went in.
const slicedQueue = (sliceMs: number, maxQueued = 5000) => {
  const clock = manual();
  const slices: number[][] = [];
  const frames: number[] = [];
  let frame = 0;
  const queue = new EventQueue<number>(
    (items) => {
      slices.push(items);
      frames.push(frame);
      clock.advance(sliceMs);
    },
    clock.scheduler,
    100,
    maxQueued,
    undefined,
    { events: 4, budgetMs: 10 },
  );
  const nextFrame = () => {
    frame += 1;
    clock.advance(16);
    clock.frame();
  };
  return { clock, queue, slices, frames, nextFrame };
};
const upTo = (n: number) => Array.from({ length: n }, (_, i) => i);

describe("EventQueue slices", () => {
  test("a merge that outlasts its budget leaves the rest to the next frame, in order, with what came meanwhile", () => {
    const { clock, queue, slices, frames, nextFrame } = slicedQueue(4);
    for (let i = 0; i < 18; i++) queue.push(i);
    clock.frame();
    // 4 ms a slice: the third ends past the 10 ms budget.
    expect(slices.map((items) => items.length)).toEqual([4, 4, 4]);
    expect(queue.size).toBe(6);
    for (let i = 18; i < 21; i++) queue.push(i);
    expect(clock.pending()).toEqual({ frames: 1, timers: 1 });
    nextFrame();
    expect(slices.flat()).toEqual(upTo(21));
    expect(frames).toEqual([0, 0, 0, 1, 1, 1]);
    expect(clock.pending()).toEqual({ frames: 0, timers: 0 });
    // Once the rest is in, new events wait for a frame of their own again.
    queue.push(21);
    expect(clock.pending()).toEqual({ frames: 1, timers: 1 });
  });

  test("a long queue flushed at once merges a budget's worth; events that come while the rest waits join it", () => {
    const { queue, slices, frames, nextFrame } = slicedQueue(6, 10);
    for (let i = 0; i < 30; i++) queue.push(i);
    // The tenth event set off a merge of two slices (12 ms); the twenty after
    // it did not set off another in the same task.
    expect(slices.map((items) => items.length)).toEqual([4, 4]);
    expect(queue.size).toBe(22);
    for (let i = 0; i < 5; i++) nextFrame();
    expect(slices.flat()).toEqual(upTo(30));
    expect(frames).toEqual([0, 0, 1, 1, 2, 2, 3, 3]);
  });

  test("without frames the timer takes the rest, a slice at a time while the page is shown, all of it while hidden", () => {
    const { clock, queue, slices } = slicedQueue(4);
    for (let i = 0; i < 30; i++) queue.push(i);
    clock.frame();
    clock.timeout();
    expect(slices.map((items) => items.length)).toEqual([4, 4, 4, 4, 4, 4]);
    clock.hide();
    clock.timeout();
    expect(slices.map((items) => items.length)).toEqual([4, 4, 4, 4, 4, 4, 4, 2]);
    expect(slices.flat()).toEqual(upTo(30));
    expect(clock.pending()).toEqual({ frames: 0, timers: 0 });

    // Hidden, a merge at once takes everything.
    const hidden = slicedQueue(20);
    hidden.clock.hide();
    for (let i = 0; i < 9; i++) hidden.queue.push(i);
    hidden.queue.flushNow();
    expect(hidden.slices.flat()).toEqual(upTo(9));
  });

  test("merges that fit the budget go in at once; dispose merges all that waited, budget or not", () => {
    const cheap = slicedQueue(0);
    for (let i = 0; i < 18; i++) cheap.queue.push(i);
    cheap.clock.frame();
    expect(cheap.slices.map((items) => items.length)).toEqual([4, 4, 4, 4, 2]);
    expect(cheap.clock.pending()).toEqual({ frames: 0, timers: 0 });

    const costly = slicedQueue(20);
    for (let i = 0; i < 9; i++) costly.queue.push(i);
    costly.queue.dispose();
    expect(costly.slices.flat()).toEqual(upTo(9));
    costly.queue.push(9);
    costly.nextFrame();
    costly.clock.timeout();
    expect(costly.slices.flat()).toEqual(upTo(9));
  });

  test("at the page's defaults, a full queue merged by cold code (20 µs an event) holds a task for the budget and a slice", () => {
    const clock = manual();
    const costMs = 0.02;
    const tasks: number[] = [];
    const queue = new EventQueue<number>((items) => clock.advance(items.length * costMs), clock.scheduler);
    const timed = (run: () => void) => {
      const start = clock.scheduler.now();
      run();
      tasks.push(clock.scheduler.now() - start);
    };
    for (let i = 0; i < 4999; i++) queue.push(i);
    // The push that fills the queue merges at once, then each frame.
    timed(() => queue.push(4999));
    while (queue.size > 0) timed(() => clock.frame());
    expect(tasks.length).toBeGreaterThan(2);
    for (const ms of tasks) expect(ms).toBeLessThan(MERGE_BUDGET_MS + MERGE_SLICE_EVENTS * costMs);
  });
});
