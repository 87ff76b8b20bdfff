import { describe, expect, test, vi } from "vitest";

import type { SidebarFlashEntry } from "../types";
import { createFlashBoard, flashKey } from "./flash";

function entry(seq: number, kind: SidebarFlashEntry["kind"], value: string): SidebarFlashEntry {
  return { seq, kind, value, at: 0 };
}

describe("the flash board", () => {
  test("lights only entries above the last one handled, and tells only that row", () => {
    let now = 1000;
    const board = createFlashBoard(() => now);
    board.startAfter(2);
    const a = vi.fn();
    const b = vi.fn();
    board.subscribe(flashKey("domain", "a.test"), a);
    board.subscribe(flashKey("domain", "b.test"), b);
    board.take([entry(1, "domain", "b.test"), entry(2, "domain", "b.test"), entry(3, "domain", "a.test")]);
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).not.toHaveBeenCalled();
    expect(board.current(flashKey("domain", "a.test"))).not.toBeNull();
    expect(board.current(flashKey("domain", "b.test"))).toBeNull();
    // The same queue again changes nothing.
    board.take([entry(3, "domain", "a.test")]);
    expect(a).toHaveBeenCalledTimes(1);
    now += 500;
    expect(board.remaining(board.current(flashKey("domain", "a.test"))!)).toBe(600);
  });

  test("a value that flashes again restarts its time; an ended flash expires", () => {
    let now = 0;
    const board = createFlashBoard(() => now);
    const key = flashKey("process", "curl");
    board.take([entry(1, "process", "curl")]);
    const first = board.current(key)!;
    now = 800;
    board.take([entry(2, "process", "curl"), entry(3, "device", "10.0.0.1")]);
    const second = board.current(key)!;
    expect(second.token).not.toBe(first.token);
    expect(board.remaining(second)).toBe(1100);
    now = 1500;
    board.expire(key);
    expect(board.current(key)).not.toBeNull();
    now = 1900;
    board.expire(key);
    expect(board.current(key)).toBeNull();
  });
});
