import { describe, expect, test } from "vitest";

import type { SessionRow } from "../../models/session";
import { holdNewRows, holdOf, holding, newRowsText } from "./liveFollow";

const list = (...ids: string[]): SessionRow[] => ids.map((id) => ({ id }));
const ids = (rows: SessionRow[]) => rows.map((row) => row.id);

describe("holding new rows", () => {
  test.each([
    {
      name: "no hold shows every row",
      rows: ["n2", "n1", "a", "b"],
      held: null,
      shown: ["n2", "n1", "a", "b"],
      fresh: 0,
    },
    {
      name: "rows that came since are counted",
      rows: ["n2", "n1", "a", "b"],
      held: ["a", "b"],
      shown: ["a", "b"],
      fresh: 2,
    },
    { name: "nothing new", rows: ["a", "b"], held: ["a", "b"], shown: ["a", "b"], fresh: 0 },
    {
      name: "a page added at the end is shown",
      rows: ["a", "b", "c"],
      held: ["a", "b"],
      shown: ["a", "b", "c"],
      fresh: 0,
    },
    { name: "a held row deleted from the list", rows: ["n1", "b"], held: ["a", "b"], shown: ["b"], fresh: 1 },
    {
      name: "held rows that fell off the list's end stay shown",
      rows: ["n3", "n2", "n1", "a", "b"],
      held: ["a", "b", "c", "d"],
      shown: ["a", "b", "c", "d"],
      fresh: 3,
      kept: ["c", "d"],
    },
    {
      name: "every held row fell off the end",
      rows: ["n3", "n2", "n1"],
      held: ["a", "b"],
      shown: ["a", "b"],
      fresh: 3,
      kept: ["a", "b"],
    },
    {
      name: "above the last held row left, a missing one was deleted",
      rows: ["n1", "a", "c"],
      held: ["a", "b", "c", "d"],
      shown: ["a", "c", "d"],
      fresh: 1,
      kept: ["d"],
    },
    { name: "a hold of an empty list shows what came", rows: ["n1"], held: [], shown: ["n1"], fresh: 0 },
  ])("$name", ({ rows, held, shown, fresh, kept = [] }) => {
    const out = holdNewRows(list(...rows), held === null ? null : holdOf(list(...held)));
    expect(ids(out.rows)).toEqual(shown);
    expect(out.fresh).toBe(fresh);
    expect(ids(out.kept)).toEqual(kept);
  });

  test("a kept row shows its own version, and none once deleted", () => {
    const hold = holdOf(list("a", "b", "c"));
    const marked = { id: "b", note: "seen" };
    const out = holdNewRows(list("n1", "a"), hold, (row) => (row.id === "c" ? null : row.id === "b" ? marked : row));
    expect(out.rows).toEqual([{ id: "a" }, marked]);
    expect(out.kept).toEqual([marked]);
  });

  test("rows that merely changed are the list's own, in the list's array when nothing fell off", () => {
    const rows = list("a", "b");
    const out = holdNewRows(rows, holdOf(list("a", "b")));
    expect(out.rows).toBe(rows);
    expect(out.kept).toEqual([]);
  });

  test("any reason holds the view; the marker names the count", () => {
    expect(holding({ scrolled: false, hovered: false, menu: false })).toBe(false);
    expect(holding({ scrolled: true, hovered: false, menu: false })).toBe(true);
    expect(holding({ scrolled: false, hovered: true, menu: false })).toBe(true);
    expect(holding({ scrolled: false, hovered: false, menu: true })).toBe(true);
    expect(newRowsText(3)).toBe("3 条新请求");
  });
});
