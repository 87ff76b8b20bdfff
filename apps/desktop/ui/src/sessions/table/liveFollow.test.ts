import { describe, expect, test } from "vitest";

import type { SessionRow } from "../../models/session";
import { holdNewRows, holding, newRowsText } from "./liveFollow";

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
    { name: "a held row that left the list", rows: ["n1", "b"], held: ["a", "b"], shown: ["b"], fresh: 1 },
    { name: "a reloaded list is shown whole", rows: ["x", "y"], held: ["a", "b"], shown: ["x", "y"], fresh: 0 },
  ])("$name", ({ rows, held, shown, fresh }) => {
    const out = holdNewRows(list(...rows), held === null ? null : new Set(held));
    expect(ids(out.rows)).toEqual(shown);
    expect(out.fresh).toBe(fresh);
  });

  test("any reason holds the view; the marker names the count", () => {
    expect(holding({ scrolled: false, hovered: false, menu: false })).toBe(false);
    expect(holding({ scrolled: true, hovered: false, menu: false })).toBe(true);
    expect(holding({ scrolled: false, hovered: true, menu: false })).toBe(true);
    expect(holding({ scrolled: false, hovered: false, menu: true })).toBe(true);
    expect(newRowsText(3)).toBe("3 条新请求");
  });
});
