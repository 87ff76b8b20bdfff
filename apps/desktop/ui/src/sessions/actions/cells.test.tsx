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
import { ClearSessionsButton } from "./ClearSessionsButton";
import { row, seedStore } from "./testing";
import { failed, inTheme, ok, storedRow, TableRow } from "./testingRow";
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

describe("ColorCell", () => {
  async function hover() {
    await act(async () => {
      fireEvent.pointerEnter(screen.getByTestId("session-color-cell"), { pointerType: "mouse" });
    });
    return vi.waitFor(() => screen.getByTestId("session-color-card"));
  }

  test("shows the row's colour and stores a chosen one", async () => {
    const calls = seedStore([row("a")]);
    const update = vi.spyOn(commands, "updateSession").mockResolvedValue(ok);
    inTheme(<TableRow id="a" />);
    expect(screen.getByTestId("session-color-cell").getAttribute("aria-label")).toBe("无高亮");
    const card = await hover();
    await act(async () => {
      fireEvent.click(within(card).getByTitle("绿色"));
    });
    expect(update).toHaveBeenCalledWith("a", {
      is_pinned: null,
      is_important: null,
      note: null,
      colors: "rgba(22, 163, 74, 0.16)",
    });
    expect(screen.getByTestId("session-color-cell").getAttribute("aria-label")).toBe("绿色");
    expect(calls.flashed).toEqual([["colors", "save"]]);
  });

  test("choosing the current colour only closes the card", async () => {
    seedStore([row("a", { colors: "rgba(22, 163, 74, 0.16)" })]);
    const update = vi.spyOn(commands, "updateSession").mockResolvedValue(ok);
    inTheme(<TableRow id="a" />);
    const card = await hover();
    expect(within(card).getByTitle("绿色").getAttribute("aria-pressed")).toBe("true");
    await act(async () => {
      fireEvent.click(within(card).getByTitle("绿色"));
    });
    expect(update).not.toHaveBeenCalled();
    expect(screen.queryByTestId("session-color-card")).toBeNull();
  });

  test("a refused colour keeps the old one and shows the failure", async () => {
    seedStore([row("a", { colors: "rgba(22, 163, 74, 0.16)" })]);
    vi.spyOn(commands, "updateSession").mockResolvedValue(failed(""));
    inTheme(<TableRow id="a" />);
    const card = await hover();
    await act(async () => {
      fireEvent.click(within(card).getByText("清除高亮"));
    });
    expect(storedRow("a")?.colors).toBe("rgba(22, 163, 74, 0.16)");
    expect(toasts).toEqual(["error 更新高亮颜色失败"]);
  });
});

describe("NotesCell", () => {
  async function openEditor() {
    await act(async () => {
      fireEvent.click(screen.getByTestId("session-notes-cell"));
    });
    return screen.getByPlaceholderText("添加备注...") as HTMLTextAreaElement;
  }

  test("shows - without a note; Ctrl+Enter stores the trimmed note", async () => {
    const calls = seedStore([row("a")]);
    const update = vi.spyOn(commands, "updateSession").mockResolvedValue(ok);
    inTheme(<TableRow id="a" />);
    expect(screen.getByTestId("session-notes-cell").textContent).toBe("-");
    const area = await openEditor();
    expect(screen.getByRole("button", { name: "保存" }).hasAttribute("disabled")).toBe(true);
    fireEvent.change(area, { target: { value: "  login call  " } });
    await act(async () => {
      fireEvent.keyDown(area, { key: "Enter", ctrlKey: true });
    });
    expect(update).toHaveBeenCalledWith("a", { is_pinned: null, is_important: null, note: "login call", colors: null });
    expect(storedRow("a")).toMatchObject({ note: "login call", notes: "login call" });
    expect(screen.getByTestId("session-notes-cell").textContent).toBe("login call");
    expect(screen.queryByPlaceholderText("添加备注...")).toBeNull();
    expect(calls.flashed).toEqual([["notes", "save"]]);
  });

  test("a note of only blanks clears the note", async () => {
    seedStore([row("a", { notes: "old", note: "old" })]);
    const update = vi.spyOn(commands, "updateSession").mockResolvedValue(ok);
    inTheme(<TableRow id="a" />);
    const area = await openEditor();
    fireEvent.change(area, { target: { value: "   " } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "保存" }));
    });
    expect(update).toHaveBeenCalledWith("a", { is_pinned: null, is_important: null, note: "", colors: null });
    expect(screen.getByTestId("session-notes-cell").textContent).toBe("-");
  });

  test("an unchanged text only closes; a refused one keeps the editor and the text", async () => {
    seedStore([row("a", { notes: "old" })]);
    const update = vi.spyOn(commands, "updateSession").mockResolvedValue(failed("Failed to update session: locked"));
    inTheme(<TableRow id="a" />);
    let area = await openEditor();
    fireEvent.change(area, { target: { value: " old " } });
    await act(async () => {
      fireEvent.keyDown(area, { key: "Enter", metaKey: true });
    });
    expect(update).not.toHaveBeenCalled();
    expect(screen.queryByPlaceholderText("添加备注...")).toBeNull();

    area = await openEditor();
    fireEvent.change(area, { target: { value: "new" } });
    await act(async () => {
      fireEvent.keyDown(area, { key: "Enter", ctrlKey: true });
    });
    expect(toasts).toEqual(["error 更新备注失败 | Failed to update session: locked"]);
    expect((screen.getByPlaceholderText("添加备注...") as HTMLTextAreaElement).value).toBe("new");
    expect(storedRow("a")?.notes).toBe("old");
  });

  test("keys typed in the editor do not reach the table", async () => {
    seedStore([row("a")]);
    const tableKeys = vi.fn();
    inTheme(
      <div onKeyDown={tableKeys}>
        <TableRow id="a" />
      </div>,
    );
    const area = await openEditor();
    fireEvent.keyDown(area, { key: "ArrowDown" });
    expect(tableKeys).not.toHaveBeenCalled();
  });
});

describe("ClearSessionsButton", () => {
  async function confirm() {
    await act(async () => {
      fireEvent.click(screen.getByTestId("clear-sessions"));
    });
    expect(screen.getByText("确定要清理所有记录吗？")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "确定" }));
    });
  }

  test("shows 清理成功 once the clean-up succeeded", async () => {
    seedStore([row("a")]);
    inTheme(<ClearSessionsButton />);
    await confirm();
    expect(useSessionStore.getState().clearUnsavedSessions).toHaveBeenCalledTimes(1);
    await vi.waitFor(() => expect(toasts).toEqual(["success 清理成功"]));
  });

  test.each([
    [
      "the backend's text",
      failed("Failed to delete unsaved sessions: database is locked"),
      "error 清理失败 | Failed to delete unsaved sessions: database is locked",
    ],
    ["the fixed text for an undelivered call", failed(""), "error 清理失败"],
  ])("a failed clean-up shows %s and no success", async (_name, answer, toast) => {
    seedStore([row("a")], async () => answer);
    inTheme(<ClearSessionsButton />);
    await confirm();
    await vi.waitFor(() => expect(toasts).toEqual([toast]));
  });

  test("cancelling clears nothing", async () => {
    seedStore([row("a")]);
    inTheme(<ClearSessionsButton />);
    await act(async () => {
      fireEvent.click(screen.getByTestId("clear-sessions"));
    });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "取消" }));
    });
    expect(useSessionStore.getState().clearUnsavedSessions).not.toHaveBeenCalled();
    expect(toasts).toEqual([]);
  });
});
