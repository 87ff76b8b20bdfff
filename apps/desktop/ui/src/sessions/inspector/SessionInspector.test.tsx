import { Theme } from "@radix-ui/themes";
import { act, cleanup, render, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";

import { useSessionStore } from "../sessionStore";
import type { SessionRow } from "../../models/session";
import { SessionInspector, selectSelectedSession } from "./SessionInspector";

// jsdom has no layout observer; the panels only need it to exist.
class NoResize {
  observe() {}
  unobserve() {}
  disconnect() {}
}
vi.stubGlobal("ResizeObserver", NoResize);

const row = (id: string, extra: Partial<SessionRow> = {}): SessionRow => ({
  id,
  method: "GET",
  url: `http://127.0.0.1:9/${id}?q=1`,
  status: 200,
  request: {
    method: "GET",
    url: `http://127.0.0.1:9/${id}?q=1`,
    headers: { "User-Agent": "ua", Accept: "*/*", Host: "h" },
    bodyTruncated: false,
  },
  response: {
    statusCode: 200,
    headers: { "content-type": "text/plain" },
    setCookies: [],
    isStreaming: false,
    responseCancelled: false,
    bodyTruncated: false,
  },
  ...extra,
});

function show() {
  return render(
    <Theme>
      <SessionInspector />
    </Theme>,
  );
}

// The panels are loaded on first selection; loading them once up front keeps
// each test within its wait.
beforeAll(async () => {
  await import("./DetailPanelView");
});

beforeEach(() => {
  useSessionStore.setState({ sessions: [], selectedSessionId: null });
});
afterEach(cleanup);

describe("SessionInspector", () => {
  test("without a selection it asks for one", () => {
    show();
    expect(screen.getByText("选择一个请求以查看详情")).toBeTruthy();
  });

  test("the selected row from the store: request headers in their order", async () => {
    useSessionStore.setState({ sessions: [row("a"), row("b")], selectedSessionId: "b" });
    show();
    const request = await screen.findByRole("region", { name: "Request" });
    const names = within(request)
      .getAllByRole("rowheader")
      .map((cell) => cell.textContent);
    expect(names).toEqual(["Host", "Accept", "User-Agent"]);
    expect(screen.getByTestId("session-inspector").getAttribute("data-session-id")).toBe("b");
  });

  test("a row merged by an event shows its new headers; a row a reload took away shows nothing", async () => {
    useSessionStore.setState({ sessions: [row("a")], selectedSessionId: "a" });
    show();
    await screen.findByRole("region", { name: "Request" });
    const updated = row("a", {
      request: { method: "GET", url: "http://h/", headers: { "X-New": "1" }, bodyTruncated: false },
    });
    act(() => useSessionStore.setState({ sessions: [updated] }));
    expect(await screen.findByText("X-New")).toBeTruthy();
    act(() => useSessionStore.setState((state) => ({ sessions: [], listEpoch: state.listEpoch + 1 })));
    expect(screen.getByText("选择一个请求以查看详情")).toBeTruthy();
  });

  test.each([
    ["BP_ABORT_REQUEST|stopped here", "stopped here", "stopped here"],
    ["", "请求发生错误", "无法解析主机名。请仔细检查域名或更改 DNS 设置，这可能会修复问题。"],
  ])("an error row %j shows its messages and no tabs", async (errmsg, requestText, responseText) => {
    useSessionStore.setState({ sessions: [row("e", { isError: true, errmsg })], selectedSessionId: "e" });
    show();
    const request = await screen.findByRole("region", { name: "Request" });
    const response = screen.getByRole("region", { name: "Response" });
    expect(within(request).getByTestId("panel-message").textContent).toBe(requestText);
    expect(within(response).getByTestId("panel-message").textContent).toBe(responseText);
    expect(within(request).queryAllByRole("tab")).toEqual([]);
  });

  test("a response that was not decrypted shows the guide card instead of its tabs' content", async () => {
    const response = {
      ...row("t").response!,
      ssl: { encrypted: true, reason: "root_ca_not_trusted" as const, clientScope: "lan" as const },
    };
    useSessionStore.setState({
      sessions: [
        row("t", {
          response,
          request: {
            method: "CONNECT",
            url: "",
            headers: { "User-Agent": "Mozilla/5.0 (Linux; Android 14)" },
            bodyTruncated: false,
          },
        }),
      ],
      selectedSessionId: "t",
    });
    show();
    const card = await screen.findByTestId("https-guide-card");
    expect(within(card).getByText("Vantrel 根证书尚未被系统或设备信任。")).toBeTruthy();
    expect(within(card).getByText("局域网设备")).toBeTruthy();
    expect(
      within(card)
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["打开 Android 安装说明"]);
    expect(within(screen.getByRole("region", { name: "Response" })).queryByTestId("action-bar")).toBeNull();
  });

  test("the selector finds the row again after it moved", () => {
    const rows = [row("a"), row("b"), row("c")];
    expect(selectSelectedSession({ sessions: rows, selectedSessionId: "c" })?.id).toBe("c");
    expect(selectSelectedSession({ sessions: [row("n"), ...rows], selectedSessionId: "c" })?.id).toBe("c");
    expect(selectSelectedSession({ sessions: rows, selectedSessionId: "zz" })).toBeNull();
    expect(selectSelectedSession({ sessions: rows, selectedSessionId: null })).toBeNull();
  });

  test("a selected row pushed out of memory stays inspected until the list is reloaded", () => {
    const shown = row("old");
    expect(selectSelectedSession({ sessions: [shown], selectedSessionId: "old", listEpoch: 1 })).toBe(shown);
    const newer = [row("n2"), row("n1")];
    expect(selectSelectedSession({ sessions: newer, selectedSessionId: "old", listEpoch: 1 })).toBe(shown);
    expect(selectSelectedSession({ sessions: newer, selectedSessionId: "old", listEpoch: 2 })).toBeNull();
    expect(selectSelectedSession({ sessions: newer, selectedSessionId: "gone", listEpoch: 1 })).toBeNull();
  });
});
