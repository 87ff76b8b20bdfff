import type { Result } from "../../platform/bindings";
import { Theme } from "@radix-ui/themes";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

import { useSessionStore } from "../sessionStore";
import type { SessionRow } from "../../models/session";
import { ColumnHeaderFilter } from "./ColumnHeaderFilter";
import { FacetSidebar } from "./FacetSidebar";
import { FilterBar } from "./FilterBar";

const toasts = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn() }));
vi.mock("sonner", () => ({ toast: toasts }));

const initial = useSessionStore.getState();
beforeEach(() => {
  useSessionStore.setState(initial, true);
  toasts.success.mockReset();
  toasts.error.mockReset();
});
afterEach(cleanup);

function ui(node: ReactNode) {
  return render(<Theme>{node}</Theme>);
}

describe("the facet side list", () => {
  test("lists the statistics by count with empty texts, and a row click toggles its filter", () => {
    useSessionStore.setState({
      domainStats: [
        { value: "b.test", label: "b.test", count: 2 },
        { value: "a.test", label: "a.test", count: 5 },
      ],
      deviceStats: [{ value: "127.0.0.1", label: "127.0.0.1", count: 7 }],
    });
    ui(<FacetSidebar />);
    const domains = screen.getByRole("group", { name: "Domain" });
    expect(
      within(domains)
        .getAllByRole("checkbox")
        .map((box) => box.closest("label")?.getAttribute("data-value")),
    ).toEqual(["a.test", "b.test"]);
    expect(screen.getByText("暂无来源应用数据")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Clear all" }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(within(domains).getByText("b.test"));
    expect(useSessionStore.getState().selectedDomains).toEqual(["b.test"]);
    fireEvent.click(screen.getByText("127.0.0.1"));
    expect(useSessionStore.getState().selectedDevices).toEqual(["127.0.0.1"]);
    expect((screen.getByRole("button", { name: "Clear all" }) as HTMLButtonElement).disabled).toBe(false);
  });

  test("the domain search narrows and says when nothing matches", () => {
    useSessionStore.setState({ domainStats: [{ value: "api.test", label: "api.test", count: 1 }] });
    ui(<FacetSidebar />);
    const search = screen.getByPlaceholderText("Search domain...");
    fireEvent.change(search, { target: { value: "zzz" } });
    expect(screen.getByText("未找到匹配域名")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "清除搜索" }));
    expect(screen.getByText("api.test")).toBeTruthy();
  });

  test("Clear all empties every filter and goes back to every session", () => {
    const setViewMode = vi.fn();
    useSessionStore.setState({
      selectedDomains: ["x"],
      searchKeyword: "q",
      selectedSidebarFilter: "notes",
      viewMode: "pinned",
      setViewMode,
    });
    ui(<FacetSidebar />);
    fireEvent.click(screen.getByRole("button", { name: "Clear all" }));
    const state = useSessionStore.getState();
    expect([state.selectedDomains, state.searchKeyword, state.selectedSidebarFilter]).toEqual([[], "", null]);
    expect(setViewMode).toHaveBeenCalledWith("all");
  });

  test("a pill sets every session and toggles its filter", () => {
    const setViewMode = vi.fn();
    useSessionStore.setState({ setViewMode });
    ui(<FacetSidebar />);
    fireEvent.click(screen.getByRole("button", { name: "Note" }));
    expect(useSessionStore.getState().selectedSidebarFilter).toBe("notes");
    expect(setViewMode).toHaveBeenCalledWith("all");
    fireEvent.click(screen.getByRole("button", { name: "Note" }));
    expect(useSessionStore.getState().selectedSidebarFilter).toBeNull();
  });

  test("a queued flash lights only its row, for 1100 ms", () => {
    vi.useFakeTimers();
    try {
      useSessionStore.setState({
        domainStats: [
          { value: "a.test", label: "a.test", count: 1 },
          { value: "b.test", label: "b.test", count: 1 },
        ],
      });
      ui(<FacetSidebar />);
      expect(screen.queryAllByTestId("facet-flash")).toHaveLength(0);
      act(() =>
        useSessionStore.setState({
          sidebarEntryFlashSeq: 1,
          sidebarEntryFlashQueue: [{ seq: 1, kind: "domain", value: "b.test", at: Date.now() }],
        }),
      );
      const lit = screen.getAllByTestId("facet-flash");
      expect(lit).toHaveLength(1);
      expect(lit[0]!.closest("label")?.getAttribute("data-value")).toBe("b.test");
      act(() => vi.advanceTimersByTime(1200));
      expect(screen.queryAllByTestId("facet-flash")).toHaveLength(0);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the filter bar", () => {
  test.each<[string, () => Promise<Result<null, string>>, "success" | "error", unknown[]]>([
    ["a clean-up that succeeded", async () => ({ status: "ok", data: null }), "success", ["清理成功"]],
    [
      "a clean-up that failed",
      async () => Promise.reject("数据库已锁定"),
      "error",
      ["清理失败", { description: "数据库已锁定" }],
    ],
    [
      "a clean-up the backend refused",
      async () => ({ status: "error", error: "磁盘已满" }),
      "error",
      ["清理失败", { description: "磁盘已满" }],
    ],
  ])("%s", async (_name, clearUnsavedSessions, kind, message) => {
    useSessionStore.setState({ clearUnsavedSessions: vi.fn(clearUnsavedSessions) });
    ui(<FilterBar />);
    fireEvent.click(screen.getByRole("button", { name: "清理" }));
    expect(screen.getByText("确定要清理所有记录吗？")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "确定" }));
    });
    expect(useSessionStore.getState().clearUnsavedSessions).toHaveBeenCalledTimes(1);
    expect(toasts[kind]).toHaveBeenCalledWith(...message);
    expect(toasts[kind === "success" ? "error" : "success"]).not.toHaveBeenCalled();
  });

  test("the search field writes the keyword; the 全部 tab shows the domain total", () => {
    useSessionStore.setState({
      domainStats: [
        { value: "a", label: "a", count: 3 },
        { value: "b", label: "b", count: 4 },
      ],
    });
    ui(<FilterBar />);
    fireEvent.change(screen.getByPlaceholderText("搜索URL或路径..."), { target: { value: "api" } });
    expect(useSessionStore.getState().searchKeyword).toBe("api");
    // The tab kit draws each label twice (one copy hidden, for its width).
    expect(within(screen.getByRole("tablist", { name: "资源类型" })).getAllByText("全部 (7)").length).toBeGreaterThan(
      0,
    );
  });
});

describe("the header filters", () => {
  const rows: SessionRow[] = [
    { id: "1", method: "GET", status: 200 },
    { id: "2", method: "post", status: 404 },
    { id: "3", method: "GET", status: 200 },
  ];

  test("the method list offers the loaded rows' methods and toggles the store's list", () => {
    useSessionStore.setState({ sessions: rows });
    ui(<ColumnHeaderFilter columnKey="method" />);
    const trigger = screen.getByRole("button", { name: "方法筛选" });
    expect(trigger.getAttribute("data-active")).toBe("false");
    fireEvent.click(trigger);
    const group = screen.getByRole("group", { name: "方法" });
    expect(
      within(group)
        .getAllByRole("checkbox")
        .map((box) => box.closest("label")?.textContent),
    ).toEqual(["GET2", "POST1"]);
    fireEvent.click(within(group).getByText("POST"));
    expect(useSessionStore.getState().selectedMethods).toEqual(["POST"]);
    expect(trigger.getAttribute("data-active")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "清除" }));
    expect(useSessionStore.getState().selectedMethods).toEqual([]);
  });

  test("a list with no options says so; a column without a filter has no funnel", () => {
    ui(
      <>
        <ColumnHeaderFilter columnKey="status" />
        <ColumnHeaderFilter columnKey="time" />
      </>,
    );
    expect(screen.getAllByRole("button")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "状态筛选" }));
    expect(screen.getByText("暂无数据")).toBeTruthy();
  });

  test("a duration preset sets 大于 and its threshold and shows as active", () => {
    ui(<ColumnHeaderFilter columnKey="duration" />);
    fireEvent.click(screen.getByRole("button", { name: "耗时筛选" }));
    fireEvent.click(screen.getByRole("button", { name: "> 1500ms" }));
    expect(useSessionStore.getState().durationFilter).toEqual({ enabled: true, op: "gt", thresholdMs: 1500 });
    expect(screen.getByRole("button", { name: "> 1500ms" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.change(screen.getByRole("spinbutton", { name: "耗时阈值" }), { target: { value: "250" } });
    expect(useSessionStore.getState().durationFilter).toEqual({ enabled: true, op: "gt", thresholdMs: 250 });
    fireEvent.click(screen.getByRole("button", { name: "清除" }));
    expect(useSessionStore.getState().durationFilter.enabled).toBe(false);
  });

  test("a size preset sets its byte threshold", () => {
    ui(<ColumnHeaderFilter columnKey="size" />);
    fireEvent.click(screen.getByRole("button", { name: "大小筛选" }));
    fireEvent.click(screen.getByRole("button", { name: "> 2MB" }));
    expect(useSessionStore.getState().sizeFilter).toEqual({
      enabled: true,
      op: "gt",
      thresholdBytes: 2097152,
      inputValue: 2,
      inputUnit: "MB",
    });
  });
});
