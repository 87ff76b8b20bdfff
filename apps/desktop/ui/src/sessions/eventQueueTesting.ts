import type { FrameScheduler } from "./eventQueue";

// For the event queue's tests: a scheduler whose frames and timers run when
// the test says, on a page shown unless the test hides it. A frame can say it
// took `drawMs` to draw before its callbacks run.
export function manual() {
  let frames: Array<(frameStart: number) => void> = [];
  let time = 1000;
  let timers: Array<() => void> = [];
  let hidden = false;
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
    now: () => time,
    afterScript: (callback) => callback(),
    hidden: () => hidden,
  };
  return {
    scheduler,
    frame: (drawMs = 0) => {
      const start = time;
      time += drawMs;
      frames.splice(0).forEach((f) => f(start));
    },
    timeout: () => timers.splice(0).forEach((t) => t()),
    pending: () => ({ frames: frames.length, timers: timers.length }),
    hide: (value = true) => (hidden = value),
    advance: (ms: number) => (time += ms),
  };
}
