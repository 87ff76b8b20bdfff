import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

const toasts: string[] = [];
vi.mock("sonner", () => ({
  toast: {
    success: (text: string) => toasts.push(`success ${text}`),
    // A failure's title, then the backend's text when it came as the detail.
    error: (text: string, options?: { description?: string }) =>
      toasts.push(options?.description === undefined ? `error ${text}` : `error ${text} | ${options.description}`),
    info: (text: string) => toasts.push(`info ${text}`),
    warning: (text: string) => toasts.push(`warning ${text}`),
  },
}));

import { commands } from "../../platform/commands";
import { useProxyStore } from "../../models/proxyStore";
import { useSessionStore } from "../sessionStore";
import { SessionContextMenu } from "./SessionContextMenu";
import { row, seedStore } from "./testing";
import { failed, inTheme, ok, storedRow, TableRow } from "./testingRow";
import { useSessionDialogStore } from "../../tools/sessionDialogs";
import "../../frame/screenActions";

let copied: string[];

beforeEach(() => {
  toasts.length = 0;
  copied = [];
  vi.restoreAllMocks();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
  Object.defineProperty(navigator, "clipboard", {
    value: { writeText: async (text: string) => void copied.push(text) },
    configurable: true,
  });
  useProxyStore.setState({ proxyHost: "0.0.0.0", proxyPort: 8899 });
});

afterEach(() => cleanup());

function openMenu(id: string, cell = 0) {
  const target = within(screen.getByTestId(`row-${id}`)).getAllByRole("gridcell")[cell];
  fireEvent.contextMenu(target, { clientX: 10, clientY: 10 });
  return screen.getByTestId("session-context-menu");
}

function menuItem(text: string) {
  return screen.getByRole("menuitem", { name: text });
}

async function choose(text: string) {
  await act(async () => {
    fireEvent.click(menuItem(text));
  });
}

async function openSub(text: string) {
  await act(async () => {
    const trigger = menuItem(text);
    trigger.focus();
    fireEvent.keyDown(trigger, { key: "ArrowRight" });
  });
}

describe("SessionContextMenu", () => {
  test("a right click shows the entries in order", () => {
    seedStore([row("a")]);
    inTheme(<TableRow id="a" />);
    const menu = openMenu("a");
    const texts = within(menu)
      .getAllByRole("menuitem")
      .map((item) => item.textContent);
    expect(texts).toEqual([
      "复制 URL",
      "复制为 cURL",
      "复制当前单元格",
      "复制为 JSON",
      "高级重试",
      "编辑请求...",
      "查看",
      "添加域名到Bypass列表",
      "添加到规则",
      "置顶",
      "保存",
      "高亮",
      "删除记录",
    ]);
    expect(within(menu).getAllByRole("separator")).toHaveLength(1);
  });

  test("the wrapped element's handler can refuse the menu, as the table does beside its rows", () => {
    seedStore([row("a")]);
    inTheme(
      <SessionContextMenu session={row("a")}>
        <div data-testid="body" onContextMenu={(event) => event.preventDefault()}>
          <div role="gridcell">GET</div>
        </div>
      </SessionContextMenu>,
    );
    fireEvent.contextMenu(screen.getByRole("gridcell"));
    expect(screen.queryByTestId("session-context-menu")).toBeNull();
  });

  test("copies confirm with their toasts; cURL is the multi-line form through the proxy", async () => {
    seedStore([row("a")]);
    inTheme(<TableRow id="a" />);
    openMenu("a", 1);
    await choose("复制当前单元格");
    openMenu("a");
    await choose("复制 URL");
    openMenu("a");
    await choose("复制为 cURL");
    expect(copied).toEqual([
      "/path ?q=1",
      "http://127.0.0.1:9/a",
      [
        "curl",
        "-X POST",
        "'http://127.0.0.1:9/a'",
        "-H 'Content-Type: text/plain'",
        "--data 'it'\\''s'",
        "--compressed",
        "--proxy 'http://127.0.0.1:8899'",
      ].join(" \\\n  "),
    ]);
    expect(toasts).toEqual(["success 当前单元格已复制", "success URL 已复制", "success cURL 已复制"]);
  });

  test("an empty cell copies the request URL; the row copies as JSON", async () => {
    seedStore([row("a", { method: "" })]);
    inTheme(<TableRow id="a" />);
    openMenu("a", 0);
    await choose("复制当前单元格");
    openMenu("a");
    await choose("复制为 JSON");
    expect(copied[0]).toBe("http://127.0.0.1:9/a");
    expect(JSON.parse(copied[1])).toEqual(storedRow("a"));
    expect(copied[1]).toContain('\n  "id": "a"');
  });

  test("a copy the clipboard refuses says so", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: () => Promise.reject(new Error("no focus")) },
      configurable: true,
    });
    seedStore([row("a")]);
    inTheme(<TableRow id="a" />);
    openMenu("a");
    await choose("复制为 cURL");
    expect(toasts).toEqual(["error 复制 cURL 失败"]);
  });

  test("pin and save are stored, then the row and the menu's texts change", async () => {
    const calls = seedStore([row("a")]);
    const update = vi.spyOn(commands, "updateSession").mockResolvedValue(ok);
    inTheme(<TableRow id="a" />);
    openMenu("a");
    await choose("置顶");
    openMenu("a");
    await choose("保存");
    expect(update.mock.calls).toEqual([
      ["a", { is_pinned: true, is_important: null, note: null, colors: null }],
      ["a", { is_pinned: true, is_important: true, note: null, colors: null }],
    ]);
    expect(storedRow("a")).toMatchObject({ pinned: true, saved: true });
    expect(calls.flashed).toEqual([["save"]]);
    openMenu("a");
    expect(menuItem("取消置顶")).toBeTruthy();
    expect(menuItem("取消保存")).toBeTruthy();
  });

  test("a refused pin leaves the row unpinned and shows the backend's text", async () => {
    seedStore([row("a")]);
    vi.spyOn(commands, "updateSession").mockResolvedValue(failed("Failed to update session: readonly database"));
    inTheme(<TableRow id="a" />);
    openMenu("a");
    await choose("置顶");
    expect(storedRow("a")?.pinned).toBeUndefined();
    expect(toasts).toEqual(["error 更新置顶状态失败 | Failed to update session: readonly database"]);
    openMenu("a");
    expect(menuItem("置顶")).toBeTruthy();
  });

  test("the highlight submenu ticks the current state and sets a colour", async () => {
    const calls = seedStore([row("a")]);
    const update = vi.spyOn(commands, "updateSession").mockResolvedValue(ok);
    inTheme(<TableRow id="a" />);
    openMenu("a");
    await openSub("高亮");
    expect(menuItem("清除高亮").textContent).toBe("✓ 清除高亮");
    expect(menuItem("蓝色").textContent).toBe("  🔵 蓝色");
    await choose("蓝色");
    expect(update).toHaveBeenCalledWith("a", {
      is_pinned: null,
      is_important: null,
      note: null,
      colors: "rgba(37, 99, 235, 0.16)",
    });
    expect(storedRow("a")?.colors).toBe("rgba(37, 99, 235, 0.16)");
    expect(calls.flashed).toEqual([["colors", "save"]]);
    openMenu("a");
    await openSub("高亮");
    expect(menuItem("清除高亮").textContent).toBe("  清除高亮");
    expect(menuItem("蓝色").textContent).toBe("✓ 🔵 蓝色");
  });

  test("open in browser opens the request URL; a blocked window says so", async () => {
    seedStore([
      row("a", {
        url: "http://row.test/",
        request: { method: "GET", url: "http://request.test/x", headers: {}, bodyTruncated: false },
      }),
    ]);
    const opened: string[] = [];
    const open = vi.spyOn(window, "open").mockImplementation((url) => {
      opened.push(String(url));
      return opened.length === 1 ? ({} as Window) : null;
    });
    inTheme(<TableRow id="a" />);
    for (let i = 0; i < 2; i++) {
      openMenu("a");
      await openSub("查看");
      await choose("在浏览器中打开");
    }
    expect(open).toHaveBeenCalledTimes(2);
    expect(opened).toEqual(["http://request.test/x", "http://request.test/x"]);
    expect(toasts).toEqual(["error 打开浏览器失败"]);
  });

  test("delete removes the row only when the backend deleted it", async () => {
    seedStore([row("a"), row("b")]);
    const remove = vi
      .spyOn(commands, "deleteSession")
      .mockResolvedValueOnce(failed("Failed to delete session: busy"))
      .mockResolvedValueOnce(ok);
    inTheme(
      <>
        <TableRow id="a" />
        <TableRow id="b" />
      </>,
    );
    openMenu("a");
    await choose("删除记录");
    expect(screen.getByTestId("row-a")).toBeTruthy();
    expect(toasts).toEqual(["error 删除记录失败 | Failed to delete session: busy"]);
    openMenu("a");
    await choose("删除记录");
    expect(remove).toHaveBeenCalledTimes(2);
    expect(screen.queryByTestId("row-a")).toBeNull();
    expect(useSessionStore.getState().sessions.map((r) => r.id)).toEqual(["b"]);
  });

  test("高级重试 › 重试三次 sends the row's request three times through the proxy and reports it", async () => {
    seedStore([row("a")]);
    const send = vi.spyOn(commands, "sendRequest").mockResolvedValue({
      status: "ok",
      data: {
        status: 200,
        status_text: "OK",
        headers: {},
        body: "",
        body_base64: null,
        is_binary: false,
        time: 1,
        size: 0,
      },
    });
    inTheme(<TableRow id="a" />);
    openMenu("a");
    await openSub("高级重试");
    await choose("重试三次");
    await vi.waitFor(() => expect(toasts).toEqual(["success 重试完成：共 3 次，全部成功"]));
    expect(send).toHaveBeenCalledTimes(3);
    expect(send).toHaveBeenCalledWith({
      url: "http://127.0.0.1:9/a",
      method: "POST",
      headers: { "Content-Type": "text/plain" },
      body: "it's",
      proxy: "http://127.0.0.1:8899",
    });
  });

  test("查看 › 代码片段 and 二维码 open the session's dialogs with its request", async () => {
    seedStore([
      row("a", {
        url: "http://a.test/x?q=1",
        method: "PUT",
        request: {
          method: "PUT",
          url: "http://a.test/x?q=1",
          headers: { Host: "a.test", "X-A": "1" },
          body: null,
          bodyTruncated: false,
        },
      }),
    ]);
    inTheme(<TableRow id="a" />);
    openMenu("a");
    await openSub("查看");
    await choose("代码片段");
    expect(useSessionDialogStore.getState().snippet).toEqual({
      curl: "curl 'http://a.test/x?q=1' \\\n  -X 'PUT' \\\n  -H 'X-A: 1'",
      language: "curl",
    });
    openMenu("a");
    await openSub("查看");
    await choose("二维码");
    expect(useSessionDialogStore.getState().qr).toEqual({ url: "http://a.test/x?q=1" });
    expect(toasts).toEqual([]);
  });
});
