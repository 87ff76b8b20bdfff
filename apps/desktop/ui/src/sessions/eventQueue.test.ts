import { describe, expect, test } from "vitest";

import { EventQueue } from "./eventQueue";
import type { FrameScheduler } from "./eventQueue";

// A scheduler whose frames and timers run when the test says.
function manual() {
  let frames: Array<() => void> = [];
  let timers: Array<() => void> = [];
  const scheduler: FrameScheduler = {
    requestFrame: (callback) => {
      frames.push(callback);
      return callback;
    },
    cancelFrame: (handle) => {
      frames = frames.filter((f) => f !== handle);
    },
    setTimer: (callback) => {
      timers.push(callback);
      return callback;
    },
    clearTimer: (handle) => {
      timers = timers.filter((t) => t !== handle);
    },
  };
  return {
    scheduler,
    frame: () => frames.splice(0).forEach((f) => f()),
    timeout: () => timers.splice(0).forEach((t) => t()),
    pending: () => ({ frames: frames.length, timers: timers.length }),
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
    expect(clock.pending()).toEqual({ frames: 0, timers: 0 });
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
