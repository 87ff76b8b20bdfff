import { Theme } from "@radix-ui/themes";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { useBreakpointStore } from "../../models/breakpointStore";
import { useProxyStore } from "../../models/proxyStore";
import { useSessionStore } from "../sessionStore";
import type { SessionRow } from "../../models/session";
import { COLUMN_CONFIG_KEY, defaultColumns } from "../../models/sessionColumns";
import { RequestTable } from "./RequestTable";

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

const VIEW_HEIGHT = 34 + 320; // the header and ten rows

beforeAll(() => {
  // jsdom lays nothing out: the scrolling table gets a size of its own.
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("st-scroll") ? VIEW_HEIGHT : 0;
    },
  });
  Object.defineProperty(HTMLElement.prototype, "clientWidth", {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("st-scroll") ? 1200 : 0;
    },
  });
  Object.defineProperty(HTMLElement.prototype, "scrollHeight", {
    configurable: true,
    get(this: HTMLElement) {
      const rows = Number(this.dataset.rowCount ?? 0);
      return 34 + rows * 32 + 32;
    },
  });
});

function session(index: number, fields: Partial<SessionRow> = {}): SessionRow {
  return {
    id: `s${index}`,
    method: "GET",
    url: `http://origin.test/item/${index}`,
    domain: "origin.test",
    path: `/item/${index}`,
    protocol: "http",
    status: 200,
    durationMs: 10,
    time: Date.now(),
    response: {
      statusCode: 200,
      headers: {},
      setCookies: [],
      isStreaming: false,
      responseCancelled: false,
      bodyTruncated: false,
      bodySize: 100,
    },
    unread: false,
    ...fields,
  };
}

function many(count: number): SessionRow[] {
  return Array.from({ length: count }, (_, i) => session(i));
}

const initialSession = useSessionStore.getState();
const loadSessions = vi.fn(async () => {});
const selectSession = vi.fn((id: string | null) => useSessionStore.setState({ selectedSessionId: id }));

function show(rows: SessionRow[], total = rows.length) {
  act(() => useSessionStore.setState({ sessions: rows, totalSessions: total }));
  return render(
    <Theme>
      <RequestTable />
    </Theme>,
  );
}

const bodyRows = () => screen.queryAllByRole("row").filter((row) => row.dataset.sessionId !== undefined);
const headers = () => screen.getAllByRole("columnheader").map((cell) => cell.textContent);

beforeEach(() => {
  window.localStorage.clear();
  loadSessions.mockClear();
  selectSession.mockClear();
  useSessionStore.setState(
    { ...initialSession, sessions: [], selectedSessionId: null, totalSessions: 0, loadSessions, selectSession },
    true,
  );
  useProxyStore.setState({ columns: defaultColumns(), isProxyRunning: true, isProxyPaused: false });
});

afterEach(() => cleanup());

describe("breakpoint marks", () => {
  afterEach(() => {
    vi.useRealTimers();
    useBreakpointStore.setState({ pending: [], selectedHitId: null, resolved: [], lastRemoved: null });
  });

  it("outlines a held row, shows its time left as a bar and follows the clock; the mark goes with the hit", () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(1_000_000);
    const awaiting = session(2, { status: 0, response: undefined });
    show([session(1), awaiting]);
    act(() =>
      useBreakpointStore
        .getState()
        .addHit({
          hit_id: "h",
          session_id: "s2",
          rule_id: "r",
          stage: "response",
          priority: 0,
          timeout_sec: 10,
          timestamp_ms: 1_000_000,
        }),
    );
    const held = bodyRows()[1];
    expect(held.className).toContain("st-breakpoint");
    expect(held.className).not.toContain("st-pulse");
    expect(held.querySelector(".st-pulse")).toBeNull();
    expect((held.querySelector(".st-bp-bar") as HTMLElement).style.width).toBe("100%");
    expect(within(held).getByLabelText("响应断点等待决策中")).toBeTruthy();
    expect(bodyRows()[0].className).not.toContain("st-breakpoint");
    act(() => vi.advanceTimersByTime(2500));
    expect((held.querySelector(".st-bp-bar") as HTMLElement).style.width).toBe("75%");
    act(() => useBreakpointStore.getState().removeHit("h"));
    expect(bodyRows()[1].className).not.toContain("st-breakpoint");
    expect(bodyRows()[1].querySelector(".st-bp-bar")).toBeNull();
  });
});

describe("rows", () => {
  it("shows a GET with a green 200, the size and the duration in their formats", () => {
    show([
      session(1, {
        durationMs: 999,
        response: {
          statusCode: 200,
          headers: {},
          setCookies: [],
          isStreaming: false,
          responseCancelled: false,
          bodyTruncated: false,
          bodySize: 1536,
        },
      }),
      session(2, {
        durationMs: 1234,
        status: 404,
        method: "POST",
        response: {
          statusCode: 404,
          headers: { "content-length": "2048" },
          setCookies: [],
          isStreaming: false,
          responseCancelled: false,
          bodyTruncated: false,
        },
      }),
    ]);
    const [first, second] = bodyRows();
    expect(within(first).getByText("GET")).toBeTruthy();
    expect(within(first).getByText("200").closest("[data-status-color]")?.getAttribute("data-status-color")).toBe(
      "green",
    );
    expect(within(first).getByText("1.50 KB")).toBeTruthy();
    expect(within(first).getByText("999ms")).toBeTruthy();
    expect(within(second).getByText("404").closest("[data-status-color]")?.getAttribute("data-status-color")).toBe(
      "red",
    );
    expect(within(second).getByText("2 KB")).toBeTruthy();
    expect(within(second).getByText("1.23s")).toBeTruthy();
  });

  it("shows the default columns' headers in order", () => {
    show([session(1)]);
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
  });

  it("renders only the rows in view and ten on each side", () => {
    show(many(2000));
    const grid = screen.getByRole("grid");
    expect(grid.getAttribute("data-row-count")).toBe("2000");
    // Ten rows fit; ten more follow below.
    expect(bodyRows().length).toBeLessThanOrEqual(21);
    expect(bodyRows().length).toBeGreaterThanOrEqual(10);
  });

  it("changes only a changed row, and keeps the row elements as new rows arrive at the top", () => {
    show(many(30));
    const elements = bodyRows();
    // Which of the row elements the change touched.
    const observer = new MutationObserver(() => {});
    observer.observe(screen.getByRole("grid"), {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
    });
    act(() => {
      const next = [...useSessionStore.getState().sessions];
      next[3] = { ...next[3], status: 500 };
      useSessionStore.setState({ sessions: next });
    });
    const touched = new Set(
      observer.takeRecords().map((record) => {
        const target = record.target instanceof Element ? record.target : record.target.parentElement;
        return elements.indexOf(target?.closest("[data-session-id]") as HTMLElement);
      }),
    );
    observer.disconnect();
    expect([...touched]).toEqual([3]);
    // A new row at the top: the same elements, each showing the row above.
    act(() => useSessionStore.setState({ sessions: [session(99), ...useSessionStore.getState().sessions] }));
    const after = bodyRows();
    expect(after.slice(0, elements.length)).toEqual(elements);
    expect(after.slice(0, 3).map((row) => row.dataset.sessionId)).toEqual(["s99", "s0", "s1"]);
    expect(within(after[0]).getByText("http://origin.test/item/99")).toBeTruthy();
  });

  it("updates only the cells whose text differs when another row moves into a row's place", () => {
    show(many(30));
    const observer = new MutationObserver(() => {});
    observer.observe(screen.getByRole("grid"), { subtree: true, childList: true, characterData: true });
    act(() => useSessionStore.setState({ sessions: [session(99), ...useSessionStore.getState().sessions] }));
    const columns = new Set(
      observer.takeRecords().map((record) => {
        const target = record.target instanceof Element ? record.target : record.target.parentElement;
        return target?.closest("[data-col]")?.getAttribute("data-col");
      }),
    );
    observer.disconnect();
    // The rows differ only in their URL (their times may cross a second).
    columns.delete("time");
    expect([...columns]).toEqual(["url"]);
  });

  it("opens the context menu on the row right-clicked, and keeps its session while rows arrive", () => {
    show(many(30));
    fireEvent.contextMenu(within(bodyRows()[2]).getByText("http://origin.test/item/2"));
    expect(screen.getByTestId("menu-session").textContent).toBe("s2");
    act(() =>
      useSessionStore.setState({ sessions: [session(99), session(98), ...useSessionStore.getState().sessions] }),
    );
    expect(bodyRows()[2].dataset.sessionId).toBe("s0");
    expect(screen.getByTestId("menu-session").textContent).toBe("s2");
  });

  it("shows a tunnel as https:// and its SNI", () => {
    show([
      session(1, {
        protocol: "CONNECT",
        method: "CONNECT",
        url: "x.test:443",
        tls_info: { sni: "sni.test", handshake_duration_ms: 0, handshake_without_mitm_duration_ms: 0 },
      }),
    ]);
    expect(within(bodyRows()[0]).getByText("https://sni.test")).toBeTruthy();
    expect(within(bodyRows()[0]).getByText("CONNECT")).toBeTruthy();
  });

  it("renders the colour and note editors in their columns", () => {
    useProxyStore.setState({
      columns: defaultColumns().map((column) =>
        column.key === "colors" || column.key === "notes" ? { ...column, visible: true } : column,
      ),
    });
    show([session(1, { colors: "rgba(22, 163, 74, 0.16)", notes: "look here" })]);
    expect(screen.getByTestId("notes-cell").textContent).toBe("look here");
    expect(screen.getByTestId("color-cell").textContent).toBe("rgba(22, 163, 74, 0.16)");
    expect(bodyRows()[0].style.background).toContain("rgba(22, 163, 74, 0.16)");
  });
});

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

describe("empty table", () => {
  it.each([
    [
      "filters hide everything",
      () => useSessionStore.setState({ searchKeyword: "nothing" }),
      "当前过滤条件下暂无请求记录",
      "重置过滤条件",
    ],
    [
      "the proxy is paused",
      () => useProxyStore.setState({ isProxyPaused: true }),
      "代理已暂停，当前不记录请求",
      "开启代理",
    ],
    ["the proxy runs", () => useProxyStore.setState({ isProxyRunning: true }), "正在等待请求...", "去浏览器中捕获请求"],
    ["the proxy is stopped", () => useProxyStore.setState({ isProxyRunning: false }), "正在等待请求...", "启动代理"],
  ])("when %s", (_name, arrange, text, button) => {
    arrange();
    show([]);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByRole("button", { name: button })).toBeTruthy();
  });

  it("resets the filters and the view mode", () => {
    const setViewMode = vi.fn();
    useSessionStore.setState({ searchKeyword: "nothing", selectedMethods: ["GET"], viewMode: "saved", setViewMode });
    show([]);
    fireEvent.click(screen.getByRole("button", { name: "重置过滤条件" }));
    expect(useSessionStore.getState().searchKeyword).toBe("");
    expect(useSessionStore.getState().selectedMethods).toEqual([]);
    expect(setViewMode).toHaveBeenCalledWith("all");
  });

  it("starts a stopped proxy and resumes a paused one", async () => {
    const startProxy = vi.fn(async () => 8800);
    const resumeProxy = vi.fn(async () => {});
    useProxyStore.setState({ isProxyRunning: false, startProxy, resumeProxy });
    show([]);
    fireEvent.click(screen.getByRole("button", { name: "启动代理" }));
    await act(async () => {});
    expect(startProxy).toHaveBeenCalled();
    act(() => useProxyStore.setState({ isProxyPaused: true }));
    fireEvent.click(screen.getByRole("button", { name: "开启代理" }));
    await act(async () => {});
    expect(resumeProxy).toHaveBeenCalled();
  });
});
