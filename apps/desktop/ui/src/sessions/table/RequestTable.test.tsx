import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { useBreakpointStore } from "../../models/breakpointStore";
import { useProxyStore } from "../../models/proxyStore";
import { useSessionStore } from "../sessionStore";
import type { SessionRow } from "../../models/session";
import { defaultColumns } from "../../models/sessionColumns";
import { bodyRows, headers, layOutTable, many, resetTable, session, show } from "./tableTesting";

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
      useBreakpointStore.getState().addHit({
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
    expect(held.className).not.toContain("st-pending");
    expect(document.querySelector(".st-veil")).toBeNull();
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
    // A new row at the top: one new element above the same ones.
    act(() => useSessionStore.setState({ sessions: [session(99), ...useSessionStore.getState().sessions] }));
    const after = bodyRows();
    expect(after.slice(1, elements.length + 1)).toEqual(elements.slice(0, after.length - 1));
    expect(elements).not.toContain(after[0]);
    expect(after.slice(0, 3).map((row) => row.dataset.sessionId)).toEqual(["s99", "s0", "s1"]);
    expect(within(after[0]).getByText("http://origin.test/item/99")).toBeTruthy();
  });

  it("leaves the rows shown untouched when new rows arrive above them", () => {
    show(many(30));
    const observer = new MutationObserver(() => {});
    observer.observe(screen.getByRole("grid"), {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
    });
    act(() =>
      useSessionStore.setState({ sessions: [session(99), session(98), ...useSessionStore.getState().sessions] }),
    );
    const touched = new Set(
      observer.takeRecords().map((record) => {
        const target = record.target instanceof Element ? record.target : record.target.parentElement;
        return target?.closest("[data-session-id]")?.getAttribute("data-session-id") ?? "(outside the rows)";
      }),
    );
    observer.disconnect();
    // Only the list of rows itself (the arrivals put in, the last rows taken
    // out) and the new rows; nothing inside a row that was shown before.
    for (const id of touched) expect(["(outside the rows)", "s99", "s98"]).toContain(id);
  });

  it("keeps the row elements for the new rows when none of the rows shown stays in view", () => {
    show(many(30));
    // More new rows than fit, all at once, twice: the second time the same
    // elements show them.
    const arrive = (from: number) => {
      const arrivals = Array.from({ length: 40 }, (_, i) => session(from + i)).reverse();
      act(() => useSessionStore.setState({ sessions: [...arrivals, ...useSessionStore.getState().sessions] }));
    };
    arrive(60);
    const elements = bodyRows();
    arrive(100);
    const after = bodyRows();
    // The very same elements (toEqual would only compare their markup).
    expect(after.length).toBe(elements.length);
    expect(after.every((row, i) => row === elements[i])).toBe(true);
    expect(after.slice(0, 2).map((row) => row.dataset.sessionId)).toEqual(["s139", "s138"]);
    expect(within(after[0]).getByText("http://origin.test/item/139")).toBeTruthy();
    // One of them stays in view when the next arrives: keyed by session again.
    act(() => useSessionStore.setState({ sessions: [session(200), ...useSessionStore.getState().sessions] }));
    expect(bodyRows()[1].dataset.sessionId).toBe("s139");
    expect(within(bodyRows()[0]).getByText("http://origin.test/item/200")).toBeTruthy();
  });

  it("keeps the elements of the rows that stay after a screen of new rows, when they change or others arrive", () => {
    show(many(30));
    const arrivals = Array.from({ length: 40 }, (_, i) => session(60 + i, { status: 0, response: undefined }));
    act(() => useSessionStore.setState({ sessions: [...arrivals.reverse(), ...useSessionStore.getState().sessions] }));
    const elements = bodyRows();
    // The same rows answered: updated where they are.
    const answered = useSessionStore.getState().sessions.map((row) => ({ ...row, status: 200 }));
    act(() => useSessionStore.setState({ sessions: answered }));
    // The very same elements (toEqual would only compare their markup).
    const same = (a: HTMLElement[], b: HTMLElement[]) => a.length === b.length && a.every((row, i) => row === b[i]);
    expect(same(bodyRows(), elements)).toBe(true);
    // Two arrivals above them: only those are new.
    act(() =>
      useSessionStore.setState({ sessions: [session(201), session(200), ...useSessionStore.getState().sessions] }),
    );
    const after = bodyRows();
    expect(same(after.slice(2), elements.slice(0, after.length - 2))).toBe(true);
    expect(after.slice(0, 2).some((row) => elements.includes(row))).toBe(false);
    expect(after.map((row) => row.dataset.sessionId).slice(0, 3)).toEqual(["s201", "s200", "s99"]);
  });

  it("holds a plain text in its cell with the full value as its tooltip, clipped only when it may not fit", () => {
    show([session(2), session(1, { resourceType: "" })]);
    const cell = (key: string, at = 1) => bodyRows()[at].querySelector(`[data-col="${key}"]`) as HTMLElement;
    // The tooltips are the row's under the pointer, and follow its texts.
    fireEvent.pointerOver(cell("time"));
    for (const [key, text, clipped] of [
      ["url", "http://origin.test/item/1", true],
      ["type", "-", false],
    ] as const) {
      expect(cell(key).textContent, key).toBe(text);
      expect(cell(key).title, key).toBe(text);
      expect(cell(key).children.length, key).toBe(0);
      expect(cell(key).classList.contains("st-fit"), key).toBe(!clipped);
      expect(cell(key, 0).hasAttribute("title"), key).toBe(false);
    }
    act(() => useSessionStore.setState({ sessions: [session(2), session(1, { resourceType: "xhr" })] }));
    expect(cell("type").title).toBe("xhr");
    fireEvent.pointerOver(cell("url", 0));
    expect(cell("url", 0).title).toBe("http://origin.test/item/2");
    expect(cell("url").hasAttribute("title")).toBe(false);
    fireEvent.pointerLeave(bodyRows()[0].parentElement as HTMLElement);
    expect(cell("url", 0).hasAttribute("title")).toBe(false);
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

describe("pending rows", () => {
  const veils = () =>
    [...(document.querySelector(".st-veils")?.children ?? [])].map((veil) =>
      veil.classList.contains("st-veil")
        ? { tone: veil.getAttribute("data-tone"), color: (veil as HTMLElement).style.getPropertyValue("--st-veil") }
        : null,
    );
  const hole = () => {
    const inner = document.querySelector<HTMLElement>(".st-inner") as HTMLElement;
    return [inner.style.getPropertyValue("--st-hole-start"), inner.style.getPropertyValue("--st-hole-end")];
  };

  it("veils the rows still waiting for an answer in their own background, and lifts the veil once answered", () => {
    const waiting = { status: 0, response: undefined };
    show([
      session(1),
      session(2, waiting),
      session(3, { ...waiting, colors: "rgba(22, 163, 74, 0.16)" }),
      session(4, { ...waiting, isError: true }),
      session(5, { status: 0, response: { ...session(5).response!, statusCode: 0, isStreaming: true } }),
      session(6, waiting),
    ]);
    act(() => useSessionStore.setState({ selectedSessionId: "s6" }));
    expect(bodyRows().map((row) => row.classList.contains("st-pending"))).toEqual([
      false,
      true,
      true,
      false,
      false,
      true,
    ]);
    expect(veils()).toEqual([
      null,
      { tone: null, color: "" },
      { tone: null, color: "rgba(22, 163, 74, 0.16)" },
      null,
      null,
      { tone: "selected", color: "" },
    ]);
    // The veil leaves the status column out, wherever it stands.
    expect(hole()).toEqual(["0px", "60px"]);
    act(() => useProxyStore.getState().updateColumns((list) => [list[1], list[0], ...list.slice(2)], false));
    const method = parseFloat(
      (document.querySelector<HTMLElement>(".st-inner") as HTMLElement).style.getPropertyValue("--st-col-method"),
    );
    expect(hole()).toEqual([`${method}px`, `${method + 60}px`]);

    const answered = (id: string) =>
      act(() =>
        useSessionStore.setState((state) => ({
          sessions: state.sessions.map((row) =>
            row.id === id ? { ...row, status: 200, response: session(1).response } : row,
          ),
        })),
      );
    answered("s2");
    expect(bodyRows()[1].classList.contains("st-pending")).toBe(false);
    expect(veils()[1]).toBeNull();
    answered("s3");
    answered("s6");
    expect(document.querySelector(".st-veils")).toBeNull();
    expect(bodyRows().some((row) => row.classList.contains("st-pending"))).toBe(false);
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
