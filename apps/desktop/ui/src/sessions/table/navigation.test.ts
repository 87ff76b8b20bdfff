import { describe, expect, it } from "vitest";

import {
  ALL_LOADED_TEXT,
  LOADING_MORE_TEXT,
  MEMORY_LIMIT_TEXT,
  arrowStep,
  findRowIndex,
  footerText,
  hasMore,
  isTextTarget,
  shouldLoadMore,
} from "./navigation";

describe("paging", () => {
  it.each([
    [200, 5000, true],
    [1999, 5000, true],
    [2000, 5000, false],
    [300, 300, false],
    [0, 0, false],
  ])("%i loaded of %i: more = %s", (loaded, total, more) => {
    expect(hasMore(loaded, total)).toBe(more);
  });

  it.each([
    ["near the end with more", 499, 200, 1000, false, true],
    ["far from the end", 500, 200, 1000, false, false],
    ["while a load runs", 10, 200, 1000, true, false],
    ["at the memory limit", 0, 2000, 5000, false, false],
    ["everything loaded", 0, 1000, 1000, false, false],
  ])("%s", (_name, distance, loaded, total, loading, load) => {
    expect(shouldLoadMore(distance, loaded, total, loading)).toBe(load);
  });

  it.each([
    ["loading", 400, 1000, true, LOADING_MORE_TEXT],
    ["2000 of 5000", 2000, 5000, false, "已达到内存上限（2000），请筛选或清空以查看更多"],
    ["2000 of 2001", 2000, 2001, false, MEMORY_LIMIT_TEXT],
    ["everything, more than a page", 201, 201, false, ALL_LOADED_TEXT],
    ["2000 of 2000", 2000, 2000, false, ALL_LOADED_TEXT],
    ["everything in one page", 200, 200, false, null],
    ["more to come", 400, 1000, false, null],
  ])("footer: %s", (_name, loaded, total, loading, text) => {
    expect(footerText(loaded, total, loading)).toBe(text);
  });
});

describe("arrow keys", () => {
  const view = { scrollTop: 320, height: 320, rowHeight: 32 }; // rows 10..19 in view

  it.each([
    ["down with nothing selected selects the first row", 1, -1, 50, { kind: "select", index: 0 }],
    ["up with nothing selected does nothing", -1, -1, 50, { kind: "none" }],
    ["down moves to the next row", 1, 12, 50, { kind: "select", index: 13 }],
    ["up moves to the previous row", -1, 12, 50, { kind: "select", index: 11 }],
    ["a selection above the view is centred first", 1, 3, 50, { kind: "center", index: 3 }],
    ["a selection below the view is centred first", -1, 30, 50, { kind: "center", index: 30 }],
    ["down at the last row does nothing", 1, 19, 20, { kind: "none" }],
    ["up from the first row in view moves above it", -1, 10, 50, { kind: "select", index: 9 }],
    ["no rows", 1, -1, 0, { kind: "none" }],
  ] as const)("%s", (_name, direction, selected, count, step) => {
    expect(arrowStep(direction, selected, count, view)).toEqual(step);
  });

  it("a half-visible row counts as in view", () => {
    expect(arrowStep(1, 9, 50, { scrollTop: 300, height: 320, rowHeight: 32 })).toEqual({ kind: "select", index: 10 });
  });

  it("up at the very first row does nothing", () => {
    expect(arrowStep(-1, 0, 5, { scrollTop: 0, height: 320, rowHeight: 32 })).toEqual({ kind: "none" });
  });

  it.each([
    ["a text input", () => document.createElement("input"), true],
    ["a search input", () => Object.assign(document.createElement("input"), { type: "search" }), true],
    ["a checkbox", () => Object.assign(document.createElement("input"), { type: "checkbox" }), false],
    ["a text area", () => document.createElement("textarea"), true],
    ["a row", () => document.createElement("div"), false],
    ["nothing", () => null, false],
  ])("keys in %s belong to it: %s", (_name, make, text) => {
    expect(isTextTarget(make())).toBe(text);
  });
});

describe("findRowIndex", () => {
  const rows = ["a", "b", "c", "d", "e"].map((id) => ({ id }));
  it.each([
    ["at its hint", "c", 2, 2],
    ["moved down by new rows", "d", 1, 3],
    ["above its hint", "a", 4, 0],
    ["a hint past the end", "e", 99, 4],
    ["a negative hint", "b", -3, 1],
    ["absent", "z", 2, -1],
    ["no id", null, 0, -1],
  ])("%s", (_name, id, hint, index) => {
    expect(findRowIndex(rows, id, hint)).toBe(index);
  });

  it("finds nothing in no rows", () => {
    expect(findRowIndex([], "a", 0)).toBe(-1);
  });
});
