import { Theme } from "@radix-ui/themes";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { BreakpointHitEvent } from "../platform/bindings";

const mocks = vi.hoisted(() => ({
  resolveBreakpoint: vi.fn(),
  getPendingBreakpointHits: vi.fn(),
  getSessionBody: vi.fn(),
  listeners: new Map<string, (message: { payload: unknown }) => void>(),
  emitTo: vi.fn(async () => {}),
  toast: { error: vi.fn(), warning: vi.fn(), info: vi.fn(), success: vi.fn() },
}));

vi.mock("../platform/commands", async (actual) => ({
  ...(await actual<typeof import("../platform/commands")>()),
  commands: { getSessionBody: mocks.getSessionBody },
  direct: {
    resolveBreakpoint: mocks.resolveBreakpoint,
    getPendingBreakpointHits: mocks.getPendingBreakpointHits,
  },
}));
vi.mock("../platform/events", () => ({
  listen: async (event: string, handler: (message: { payload: unknown }) => void) => {
    mocks.listeners.set(event, handler);
    return () => mocks.listeners.delete(event);
  },
  emitTo: mocks.emitTo,
}));
vi.mock("../platform/shell", () => ({
  currentWindow: () => ({ setTitle: async () => {} }),
  isMac: () => false,
  isNativeFront: () => false,
  osType: () => "linux",
}));
vi.mock("sonner", () => ({ toast: mocks.toast }));

// jsdom lays nothing out.
class NoResize {
  observe() {}
  unobserve() {}
  disconnect() {}
}
vi.stubGlobal("ResizeObserver", NoResize);

import { useBreakpointStore } from "../models/breakpointStore";
import { BreakpointWindow, RESOLVED_ELSEWHERE_TEXT, TIMED_OUT_TEXT } from "./BreakpointWindow";

function hit(id: string, extra: Partial<BreakpointHitEvent> = {}): BreakpointHitEvent {
  return {
    hit_id: id,
    session_id: `s-${id}`,
    rule_id: "rule",
    stage: "request",
    priority: 0,
    timeout_sec: 60,
    timestamp_ms: Date.now(),
    request: {
      method: "GET",
      url: `http://a.test/${id}`,
      headers: [{ name: "Host", value: "a.test" }],
      body_kind: "empty",
      body_text: "",
    },
    ...extra,
  };
}

function show() {
  return render(
    <Theme>
      <BreakpointWindow />
    </Theme>,
  );
}

beforeEach(() => {
  useBreakpointStore.setState({ pending: [], selectedHitId: null, resolved: [], lastRemoved: null });
  mocks.resolveBreakpoint.mockReset().mockResolvedValue(null);
  mocks.getPendingBreakpointHits.mockReset().mockResolvedValue([]);
  mocks.getSessionBody.mockReset().mockResolvedValue({ status: "error", error: "none" });
  mocks.emitTo.mockClear();
  mocks.listeners.clear();
  Object.values(mocks.toast).forEach((fn) => fn.mockClear());
});

afterEach(() => cleanup());

describe("BreakpointWindow", () => {
  it("shows the hits held before it opened, and says it is ready after listening", async () => {
    mocks.getPendingBreakpointHits.mockResolvedValue([hit("old")]);
    show();
    await screen.findByText("待处理断点, 共 1 条");
    expect(mocks.emitTo).toHaveBeenCalledWith("main", "breakpoints-ready", { label: "breakpoints" });
    expect(mocks.listeners.has("breakpoints-initial")).toBe(true);
  });

  it("selects the session named by the initial payload, also when its hit comes later", async () => {
    show();
    await waitFor(() => expect(mocks.listeners.has("breakpoints-initial")).toBe(true));
    act(() => useBreakpointStore.getState().addHit(hit("a")));
    act(() => mocks.listeners.get("breakpoints-initial")?.({ payload: '{"sessionId":"s-b"}' }));
    expect(useBreakpointStore.getState().selectedHitId).toBe("a");
    act(() => useBreakpointStore.getState().addHit(hit("b")));
    expect(useBreakpointStore.getState().selectedHitId).toBe("b");
    act(() => mocks.listeners.get("breakpoints-initial")?.({ payload: "s-a" }));
    expect(useBreakpointStore.getState().selectedHitId).toBe("a");
  });

  it("says when the hit on screen timed out or was answered elsewhere, and not when answered here", async () => {
    show();
    act(() => useBreakpointStore.getState().addHit(hit("t")));
    act(() => useBreakpointStore.getState().removeHit("t", true));
    expect(mocks.toast.warning).toHaveBeenCalledWith(TIMED_OUT_TEXT);

    act(() => useBreakpointStore.getState().addHit(hit("e")));
    act(() => useBreakpointStore.getState().removeHit("e", false));
    expect(mocks.toast.info).toHaveBeenCalledWith(RESOLVED_ELSEWHERE_TEXT);

    act(() => useBreakpointStore.getState().addHit(hit("mine")));
    fireEvent.click(await screen.findByRole("button", { name: "提交修改" }));
    await waitFor(() => expect(mocks.resolveBreakpoint).toHaveBeenCalledTimes(1));
    act(() => useBreakpointStore.getState().removeHit("mine", false));
    expect(mocks.toast.info).toHaveBeenCalledTimes(1);
    await screen.findByText("暂无断点");
  });

  it.each<[string, unknown[]]>([
    [
      "Breakpoint hit not found or already resolved",
      ["处理断点失败", { description: "Breakpoint hit not found or already resolved" }],
    ],
    ["", ["处理断点失败"]],
  ])("a refused decision (%j) is shown as %j and the hit stays to be answered again", async (error, shown) => {
    mocks.resolveBreakpoint.mockRejectedValue(error);
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    show();
    act(() => useBreakpointStore.getState().addHit(hit("r")));
    const button = await screen.findByRole("button", { name: "提交修改" });
    fireEvent.click(button);
    await waitFor(() => expect(mocks.toast.error).toHaveBeenCalledWith(...shown));
    expect(useBreakpointStore.getState().pending.map((item) => item.hit_id)).toEqual(["r"]);
    await waitFor(() =>
      expect((screen.getByRole("button", { name: "提交修改" }) as HTMLButtonElement).disabled).toBe(false),
    );
    // A later departure of that hit is no longer taken for this window's answer.
    act(() => useBreakpointStore.getState().removeHit("r", false));
    expect(mocks.toast.info).toHaveBeenCalledWith(RESOLVED_ELSEWHERE_TEXT);
    errors.mockRestore();
  });

  it("sends the edited headers as the patch, and refuses lines it cannot send", async () => {
    show();
    act(() => useBreakpointStore.getState().addHit(hit("p")));
    const headers = await screen.findByRole("textbox", { name: "请求头 Headers（可编辑）" });
    fireEvent.change(headers, { target: { value: "Host: a.test\nBad Name: 1" } });
    fireEvent.click(screen.getByRole("button", { name: "提交修改" }));
    await screen.findByText(/请求头名称无效：Bad Name/);
    expect(mocks.resolveBreakpoint).not.toHaveBeenCalled();
    fireEvent.change(headers, { target: { value: "Host: a.test\nX-Test: 1" } });
    fireEvent.click(screen.getByRole("button", { name: "提交修改" }));
    await waitFor(() => expect(mocks.resolveBreakpoint).toHaveBeenCalledTimes(1));
    expect(mocks.resolveBreakpoint.mock.calls[0][0]).toEqual({
      hit_id: "p",
      action: "continue_with_patch",
      patch: {
        method: "GET",
        url: "http://a.test/p",
        headers: [
          { name: "Host", value: "a.test" },
          { name: "X-Test", value: "1" },
        ],
      },
    });
  });

  it("loads a body the snapshot lacks", async () => {
    mocks.getSessionBody.mockResolvedValue({ status: "ok", data: Array.from(new TextEncoder().encode("loaded text")) });
    show();
    act(() =>
      useBreakpointStore
        .getState()
        .addHit(hit("body", { request: { method: "POST", url: "http://a.test/", headers: [], body_kind: "unknown" } })),
    );
    expect(mocks.getSessionBody).toHaveBeenCalledWith("s-body", "Request");
    await waitFor(() =>
      expect((screen.getByRole("textbox", { name: "请求体 Body（Raw）" }) as HTMLTextAreaElement).value).toBe(
        "loaded text",
      ),
    );
  });

  it("drops a body load that returns after another hit was selected", async () => {
    const answers: Array<(value: unknown) => void> = [];
    mocks.getSessionBody.mockImplementation(() => new Promise((resolve) => answers.push(resolve)));
    show();
    const partial = { method: "POST", url: "http://a.test/", headers: [], body_kind: "unknown" as const };
    act(() => useBreakpointStore.getState().addHit(hit("first", { request: partial })));
    act(() => useBreakpointStore.getState().addHit(hit("second", { request: partial })));
    act(() => useBreakpointStore.getState().selectHit("second"));
    await act(async () => answers[0]({ status: "ok", data: Array.from(new TextEncoder().encode("stale")) }));
    act(() => useBreakpointStore.getState().selectHit("first"));
    expect((screen.getByRole("textbox", { name: "请求体 Body（Raw）" }) as HTMLTextAreaElement).value).toBe("");
  });
});
