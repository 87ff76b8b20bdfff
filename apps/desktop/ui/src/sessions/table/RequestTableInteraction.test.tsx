import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { useSessionStore } from "../sessionStore";
import type { SessionRow } from "../../models/session";
import { COLUMN_CONFIG_KEY } from "../../models/sessionColumns";
import {
  bodyRows,
  headers,
  layOutTable,
  loadSessions,
  many,
  resetTable,
  selectSession,
  session,
  show,
} from "./tableTesting";

// The table's one context menu: shows which session it would act on.
vi.mock("../actions", () => ({
  SessionContextMenu: ({ session, children }: { session: SessionRow; children: ReactNode }) => (
    <>
      {children}
      <span data-testid="menu-session">{session.id}</span>
    </>
  ),
  ColorCell: ({ session }: { session: SessionRow }) => <span data-testid="color-cell">{session.colors}</span>,
  NotesCell: ({ session }: { session: SessionRow }) => <span data-testid="notes-cell">{session.notes}</span>,
}));

beforeAll(layOutTable);
beforeEach(resetTable);
afterEach(() => cleanup());

describe("selection", () => {
  it("selects a row on a click, and a click on the selected row does nothing", () => {
    show(many(5));
    fireEvent.click(bodyRows()[2]);
    expect(selectSession).toHaveBeenLastCalledWith("s2");
    expect(bodyRows()[2].getAttribute("aria-selected")).toBe("true");
    fireEvent.click(bodyRows()[2]);
    expect(selectSession).toHaveBeenCalledTimes(1);
  });

  it("moves with Arrow Down and Arrow Up, and stops at the ends", async () => {
    show(many(3));
    const press = async (key: string) => {
      fireEvent.keyDown(window, { key });
      // The key handling is throttled to one step per 16 ms.
      await new Promise((resolve) => setTimeout(resolve, 20));
    };
    await press("ArrowUp");
    expect(selectSession).not.toHaveBeenCalled();
    await press("ArrowDown");
    expect(selectSession).toHaveBeenLastCalledWith("s0");
    await press("ArrowDown");
    await press("ArrowDown");
    expect(selectSession).toHaveBeenLastCalledWith("s2");
    await press("ArrowDown");
    expect(selectSession).toHaveBeenCalledTimes(3);
    await press("ArrowUp");
    expect(selectSession).toHaveBeenLastCalledWith("s1");
  });

  it("leaves arrow keys typed into a text field alone", () => {
    show(many(3));
    const input = document.createElement("input");
    document.body.appendChild(input);
    fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(selectSession).not.toHaveBeenCalled();
    input.remove();
  });

  it("shows the selected row's URL in the status bar and copies its parts", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    show([
      session(1, {
        url: "https://a.test/p?q=1",
        request: { method: "GET", url: "https://a.test/p?q=1", headers: {}, bodyTruncated: false },
      }),
    ]);
    act(() => useSessionStore.setState({ selectedSessionId: "s1" }));
    const bar = screen.getByTestId("request-table-status-bar");
    fireEvent.click(within(bar).getByText("a.test"));
    await act(async () => {});
    expect(writeText).toHaveBeenLastCalledWith("a.test");
    fireEvent.click(within(bar).getByText("?q=1"));
    await act(async () => {});
    expect(writeText).toHaveBeenLastCalledWith("?q=1");
    fireEvent.click(within(bar).getByLabelText("复制 URL"));
    await act(async () => {});
    expect(writeText).toHaveBeenLastCalledWith("https://a.test/p?q=1");
  });
});

describe("columns", () => {
  it("hides and shows a column from the header's chooser and stores the choice", () => {
    show([session(1)]);
    fireEvent.contextMenu(screen.getAllByRole("columnheader")[0], { clientX: 40, clientY: 40 });
    const chooser = screen.getByRole("dialog", { name: "显示列" });
    fireEvent.click(within(chooser).getByRole("checkbox", { name: "网址" }));
    expect(headers()).not.toContain("网址");
    const stored = JSON.parse(window.localStorage.getItem(COLUMN_CONFIG_KEY) ?? "[]") as {
      key: string;
      visible: boolean;
    }[];
    expect(stored.find((column) => column.key === "url")?.visible).toBe(false);
    // A required column's box cannot be cleared.
    expect(within(chooser).getByRole("checkbox", { name: "状态" }).hasAttribute("disabled")).toBe(true);
    fireEvent.click(within(chooser).getByRole("checkbox", { name: "规则" }));
    expect(headers()).toContain("规则");
    fireEvent.click(within(chooser).getByText("重置默认"));
    expect(headers()).toEqual([
      "状态",
      "方法",
      "网址",
      "来源应用",
      "目标地址",
      "类型",
      "大小",
      "耗时",
      "时间",
      "设备IP",
    ]);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "显示列" })).toBeNull();
  });

  it("reorders a column by its handle's arrow keys", () => {
    show([session(1)]);
    fireEvent.contextMenu(screen.getAllByRole("columnheader")[0]);
    fireEvent.keyDown(screen.getByLabelText("移动 网址"), { key: "ArrowUp" });
    expect(headers().slice(0, 3)).toEqual(["状态", "网址", "方法"]);
    const stored = JSON.parse(window.localStorage.getItem(COLUMN_CONFIG_KEY) ?? "[]") as { key: string }[];
    expect(stored.slice(0, 3).map((column) => column.key)).toEqual(["status", "url", "method"]);
  });

  it("follows a resize drag in memory and stores the width when it ends", async () => {
    show([session(1)]);
    const inner = document.querySelector<HTMLElement>(".st-inner") as HTMLElement;
    expect(inner.style.getPropertyValue("--st-col-url")).toBe("328px");
    const handle = screen.getByLabelText("调整 网址 宽度");
    fireEvent.pointerDown(handle, { button: 0, clientX: 500, pointerId: 1 });
    fireEvent.pointerMove(handle, { clientX: 1200, pointerId: 1 });
    await act(() => new Promise((resolve) => requestAnimationFrame(() => resolve(undefined))));
    expect(inner.style.getPropertyValue("--st-col-url")).toBe("1028px");
    expect(window.localStorage.getItem(COLUMN_CONFIG_KEY)).toBeNull();
    fireEvent.pointerUp(handle, { clientX: 100, pointerId: 1 });
    expect(inner.style.getPropertyValue("--st-col-url")).toBe("150px");
    const stored = JSON.parse(window.localStorage.getItem(COLUMN_CONFIG_KEY) ?? "[]") as {
      key: string;
      width: number;
    }[];
    expect(stored.find((column) => column.key === "url")?.width).toBe(150);
  });
});

describe("paging", () => {
  const scrollToEnd = () => {
    const grid = screen.getByRole("grid");
    grid.scrollTop = grid.scrollHeight;
    fireEvent.scroll(grid);
  };

  it("loads the next page near the end while more exist", async () => {
    show(many(200), 1000);
    scrollToEnd();
    expect(loadSessions).toHaveBeenCalledWith(2, 200, true);
    expect(screen.getByTestId("request-table-footer").textContent).toBe("正在加载更多...");
    await act(async () => {});
    expect(screen.queryByTestId("request-table-footer")).toBeNull();
  });

  it("loads nothing at the memory limit and says so", () => {
    show(many(2000), 5000);
    scrollToEnd();
    expect(loadSessions).not.toHaveBeenCalled();
    expect(screen.getByTestId("request-table-footer").textContent).toBe(
      "已达到内存上限（2000），请筛选或清空以查看更多",
    );
  });

  it("says everything is loaded when the total is past one page", () => {
    show(many(300), 300);
    expect(screen.getByTestId("request-table-footer").textContent).toBe("已加载全部数据");
  });

  it("takes the rows held as the least total when the stored total lags behind live rows", () => {
    show(many(2000), 0);
    expect(screen.queryByTestId("request-table-footer")?.textContent).toBe("已加载全部数据");
  });
});
