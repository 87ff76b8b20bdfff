import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import type { SessionRow } from "../../models/session";
import { useRenderedRows } from "./tableLayout";

afterEach(() => cleanup());

const rows = (from: number, to: number): SessionRow[] =>
  Array.from({ length: to - from }, (_, i) => ({ id: `s${to - 1 - i}` }) as SessionRow);

// Every render's answer, as the tops of the lists it gave.
function mount(initial: SessionRow[], key: unknown = "k") {
  const seen: string[] = [];
  function Probe({ list, filter }: { list: SessionRow[]; filter: unknown }) {
    const out = useRenderedRows(list, filter);
    seen.push(out[0]?.id ?? "-");
    return null;
  }
  const view = render(<Probe list={initial} filter={key} />);
  const update = (list: SessionRow[], filter: unknown = key) => {
    seen.length = 0;
    act(() => view.rerender(<Probe list={list} filter={filter} />));
    return [...seen];
  };
  return update;
}

describe("the rows the table renders", () => {
  it("renders a few new rows at once, many first with the rows it had, then in the background", () => {
    const update = mount(rows(0, 10));
    // Two arrivals: the first render has them.
    expect(update(rows(0, 12))[0]).toBe("s11");
    // Fifty: the first render keeps the rows shown, a later one has them.
    const many = update(rows(0, 62));
    expect(many[0]).toBe("s11");
    expect(many.at(-1)).toBe("s61");
  });

  it("renders the rows of a changed filter at once, also when they are the list it had before", () => {
    const all = rows(0, 100);
    const update = mount(all);
    const filtered = update(rows(0, 10), "filtered");
    expect(filtered.every((top) => top === "s9")).toBe(true);
    // Cleared: the whole list again, the very array it had.
    expect(update(all, "k").every((top) => top === "s99")).toBe(true);
  });
});
