// The event queue's merges in slices: a merge that outlasts its budget goes
// on in a task of its own.
import { describe, expect, test } from "vitest";

import { EventQueue, MERGE_BUDGET_MS, MERGE_SLICE_EVENTS } from "./eventQueue";
import { manual } from "./eventQueueTesting";

describe("EventQueue slices", () => {
  // A queue that merges `events` at a time within a 10 ms budget, each slice
  // costing `sliceMs`, with what each slice held and what ran in which task.
  const slicedQueue = (sliceMs: number, maxQueued = 5000) => {
    const clock = manual();
    const slices: number[][] = [];
    let task = 0;
    const tasks: number[] = [];
    const queue = new EventQueue<number>(
      (items) => {
        slices.push(items);
        tasks.push(task);
        clock.advance(sliceMs);
      },
      clock.scheduler,
      100,
      maxQueued,
      undefined,
      { events: 4, budgetMs: 10 },
    );
    const nextTask = () => {
      task += 1;
      return clock.task();
    };
    return { clock, queue, slices, tasks, nextTask };
  };

  test("a merge that outlasts its budget leaves the rest to a task of its own, in order, with what came meanwhile", () => {
    const { clock, queue, slices, tasks, nextTask } = slicedQueue(4);
    for (let i = 0; i < 18; i++) queue.push(i);
    clock.frame();
    // 4 ms a slice: the third ends past the 10 ms budget.
    expect(slices.map((items) => items.length)).toEqual([4, 4, 4]);
    expect(queue.size).toBe(6);
    for (let i = 18; i < 21; i++) queue.push(i);
    // Nothing waits for a frame or the timer: the next task takes it all.
    expect(clock.pending()).toEqual({ frames: 0, timers: 0 });
    expect(nextTask()).toBe(true);
    expect(nextTask()).toBe(false);
    expect(slices.flat()).toEqual(Array.from({ length: 21 }, (_, i) => i));
    expect(tasks).toEqual([0, 0, 0, 1, 1, 1]);
    // Once the rest is in, new events wait for a frame again.
    queue.push(21);
    expect(clock.pending()).toEqual({ frames: 1, timers: 1 });
  });

  test("a long queue flushed at once merges a budget's worth; events that come while the rest waits join it", () => {
    const { queue, slices, tasks, nextTask } = slicedQueue(6, 10);
    for (let i = 0; i < 30; i++) queue.push(i);
    // The tenth event set off a merge of two slices (12 ms); the twenty after
    // it did not set off another in the same task.
    expect(slices.map((items) => items.length)).toEqual([4, 4]);
    expect(queue.size).toBe(22);
    while (nextTask());
    expect(slices.flat()).toEqual(Array.from({ length: 30 }, (_, i) => i));
    expect(Math.max(...tasks.map((task) => tasks.filter((t) => t === task).length))).toBe(2);
  });

  test("merges that fit the budget go in one task; dispose merges all that waited, budget or not", () => {
    const cheap = slicedQueue(0);
    for (let i = 0; i < 18; i++) cheap.queue.push(i);
    cheap.clock.frame();
    expect(cheap.slices.map((items) => items.length)).toEqual([4, 4, 4, 4, 2]);
    expect(cheap.nextTask()).toBe(false);

    const costly = slicedQueue(20);
    for (let i = 0; i < 9; i++) costly.queue.push(i);
    costly.queue.dispose();
    expect(costly.slices.flat()).toEqual(Array.from({ length: 9 }, (_, i) => i));
    costly.queue.push(9);
    while (costly.nextTask());
    expect(costly.slices.flat()).toHaveLength(9);
  });

  test("the page's queue merges full traffic's slices within its budget", () => {
    // 2 µs of script an event: a slice costs about half a millisecond.
    const clock = manual();
    const perTask: number[] = [];
    let inTask = 0;
    const queue = new EventQueue<number>((items) => {
      inTask += items.length;
      clock.advance(items.length * 0.002 * 1000);
    }, clock.scheduler);
    for (let i = 0; i < 20000; i++) queue.push(i);
    clock.frame();
    do {
      perTask.push(inTask);
      inTask = 0;
    } while (clock.task());
    expect(perTask.reduce((a, b) => a + b, 0)).toBe(20000);
    // Each task stops at the first slice past the budget.
    for (const count of perTask.slice(0, -1)) {
      expect(count).toBeGreaterThan(0);
      expect(count * 2).toBeLessThanOrEqual(MERGE_BUDGET_MS * 1000 + MERGE_SLICE_EVENTS * 2);
    }
  });
});
