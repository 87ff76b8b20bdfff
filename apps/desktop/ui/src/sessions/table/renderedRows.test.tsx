import { Theme } from "@radix-ui/themes";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Profiler } from "react";
import type { ReactNode } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { useSessionStore } from "../sessionStore";
import type { SessionRow } from "../../models/session";
import { RequestTable } from "./RequestTable";
import { bodyRows, layOutTable, resetTable, session } from "./tableTesting";

vi.mock("../actions", () => ({
  SessionContextMenu: ({ children }: { children: ReactNode }) => <>{children}</>,
  ColorCell: () => null,
  NotesCell: () => null,
}));

beforeAll(layOutTable);
beforeEach(resetTable);
afterEach(() => cleanup());

// Newest first, as the store holds them: s(to-1) down to s(from).
const rows = (from: number, to: number): SessionRow[] =>
  Array.from({ length: to - from }, (_, i) => session(to - 1 - i));

// The table, with the top row of every commit it makes.
function mount(initial: SessionRow[]) {
  act(() => useSessionStore.setState({ sessions: initial, totalSessions: initial.length }));
  const tops: string[] = [];
  render(
    <Profiler id="table" onRender={() => tops.push(bodyRows()[0]?.dataset.sessionId ?? "-")}>
      <Theme>
        <RequestTable />
      </Theme>
    </Profiler>,
  );
  return (change: () => void) => {
    tops.length = 0;
    act(change);
    return [...tops];
  };
}

describe("the rows the table renders", () => {
  it("draws a merge's rows in the commit of the merge itself, few or many", () => {
    const update = mount(rows(0, 10));
    // Two arrivals, then a burst of 300 (more than the screen holds): the
    // first commit after each has them at the top.
    expect(update(() => useSessionStore.setState({ sessions: rows(0, 12) }))[0]).toBe("s11");
    const burst = update(() => useSessionStore.setState({ sessions: rows(0, 312) }));
    expect(burst[0]).toBe("s311");
    expect(burst.every((top) => top === "s311")).toBe(true);
  });

  it("held by the pointer, renders a reloaded list in the background, first keeping the rows shown", () => {
    const update = mount(rows(0, 10));
    fireEvent.pointerEnter(screen.getByRole("grid"), { pointerType: "mouse" });
    // A reload is another list: it is shown, but only once rendered between frames.
    const replaced = update(() =>
      useSessionStore.setState((state) => ({ sessions: rows(10, 310), listEpoch: state.listEpoch + 1 })),
    );
    expect(replaced[0]).toBe("s9");
    expect(replaced.at(-1)).toBe("s309");
  });

  it("held by the pointer, keeps its rows when newer ones push them out of memory, and counts those", () => {
    const update = mount(rows(0, 10));
    fireEvent.pointerEnter(screen.getByRole("grid"), { pointerType: "mouse" });
    const pushed = update(() => useSessionStore.setState({ sessions: rows(10, 310) }));
    expect(pushed.every((top) => top === "s9")).toBe(true);
    expect(bodyRows().map((row) => row.dataset.sessionId)).toEqual(rows(0, 10).map((row) => row.id));
    expect(screen.getByTestId("new-rows-marker").textContent).toBe("300 条新请求");
    // Back to following: the store's rows.
    fireEvent.pointerLeave(screen.getByRole("grid"), { pointerType: "mouse" });
    expect(bodyRows()[0].dataset.sessionId).toBe("s309");
  });

  it("draws the rows of a changed filter in its first commit, and the whole list again when it is cleared", () => {
    const update = mount(rows(0, 100));
    const filtered = update(() => useSessionStore.getState().setSearchKeyword("/item/5"));
    expect(filtered.length).toBeGreaterThan(0);
    expect(filtered.every((top) => top === "s59")).toBe(true);
    expect(bodyRows().every((row) => row.textContent?.includes("/item/5"))).toBe(true);
    const cleared = update(() => useSessionStore.getState().setSearchKeyword(""));
    expect(cleared.every((top) => top === "s99")).toBe(true);
    expect(bodyRows().some((row) => row.dataset.sessionId === "s98")).toBe(true);
  });
});
