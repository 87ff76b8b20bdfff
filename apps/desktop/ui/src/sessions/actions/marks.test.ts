import { beforeEach, describe, expect, test, vi } from "vitest";

const toasts: string[] = [];
vi.mock("sonner", () => ({
  toast: {
    success: (text: string) => toasts.push(`success ${text}`),
    // A failure's title, then the backend's text when it came as the detail.
    error: (text: string, options?: { description?: string }) =>
      toasts.push(options?.description === undefined ? `error ${text}` : `error ${text} | ${options.description}`),
    info: (text: string) => toasts.push(`info ${text}`),
  },
}));

import type { Result, SessionUpdate } from "../../platform/bindings";
import { commands } from "../../platform/commands";
import { clearKept, keepRows, keptRow, useKeptRows } from "../keptRows";
import { useSessionStore } from "../sessionStore";
import type { SessionRow } from "../../models/session";
import { deleteSessionRecord, flashKeysFor, marksOf, sessionUpdateFor, updateSessionMarks } from "./marks";
import { row, seedStore } from "./testing";

const ok: Result<null, string> = { status: "ok", data: null };
const failed = (error: string): Result<null, string> => ({ status: "error", error });

beforeEach(() => {
  toasts.length = 0;
  vi.restoreAllMocks();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
});

describe("the update record", () => {
  const cases: {
    name: string;
    row: SessionRow;
    change: Parameters<typeof sessionUpdateFor>[1];
    update: SessionUpdate;
  }[] = [
    {
      name: "a row without marks sends null for the unknown flags",
      row: { id: "a" },
      change: { pinned: true },
      update: { is_pinned: true, is_important: null, note: null, colors: null },
    },
    {
      name: "a list row's backend names give the unchanged marks",
      row: { id: "a", is_pinned: true, is_important: true, note: "n", colors: "rgba(1, 2, 3, 0.1)" },
      change: { colors: "" },
      update: { is_pinned: true, is_important: true, note: "n", colors: "" },
    },
    {
      name: "the interface's fields win over the backend's names",
      row: { id: "a", is_pinned: true, pinned: false, is_important: false, saved: true, note: "old", notes: "new" },
      change: { saved: false },
      update: { is_pinned: false, is_important: false, note: "new", colors: null },
    },
    {
      name: "a cleared note is sent as the empty text, which the backend stores (null would keep the old one)",
      row: { id: "a", notes: "kept?" },
      change: { note: "" },
      update: { is_pinned: null, is_important: null, note: "", colors: null },
    },
  ];
  test.each(cases)("$name", ({ row: r, change, update }) => {
    expect(sessionUpdateFor(r, change)).toEqual(update);
  });

  test.each([
    ["a new note", { note: "x" }, ["notes", "save"]],
    ["the same note with blanks", { note: " n " }, []],
    ["a new colour", { colors: "c" }, ["colors", "save"]],
    ["the saved flag", { saved: true }, ["save"]],
    ["the pin", { pinned: true }, []],
  ] as const)("%s flashes %j", (_name, change, keys) => {
    expect(flashKeysFor(marksOf({ id: "a", notes: "n", saved: false }), change)).toEqual(keys);
  });
});

describe("updateSessionMarks", () => {
  test("a stored change updates the row and flashes the side list", async () => {
    const calls = seedStore([row("a"), row("b")]);
    const update = vi.spyOn(commands, "updateSession").mockResolvedValue(ok);
    expect(await updateSessionMarks("a", { colors: "rgba(37, 99, 235, 0.16)" }, "设置高亮颜色失败")).toBe(true);
    expect(update).toHaveBeenCalledWith("a", {
      is_pinned: null,
      is_important: null,
      note: null,
      colors: "rgba(37, 99, 235, 0.16)",
    });
    expect(useSessionStore.getState().sessions[0]).toMatchObject({ id: "a", colors: "rgba(37, 99, 235, 0.16)" });
    expect(calls.flashed).toEqual([["colors", "save"]]);
    expect(toasts).toEqual([]);
  });

  test.each([
    [
      "the backend's text",
      failed("Failed to update session: database is locked"),
      "error 更新置顶状态失败 | Failed to update session: database is locked",
    ],
    ["the call site's text when the backend's is empty", failed(""), "error 更新置顶状态失败"],
  ])("a refused change leaves the row as it was and shows %s", async (_name, answer, toast) => {
    const calls = seedStore([row("a")]);
    vi.spyOn(commands, "updateSession").mockResolvedValue(answer);
    expect(await updateSessionMarks("a", { pinned: true }, "更新置顶状态失败")).toBe(false);
    expect(calls.merged).toEqual([]);
    expect(useSessionStore.getState().sessions[0].pinned).toBeUndefined();
    expect(toasts).toEqual([toast]);
  });

  test("a call that could not be delivered shows the call site's text", async () => {
    const calls = seedStore([row("a")]);
    vi.spyOn(commands, "updateSession").mockRejectedValue(new Error("socket closed"));
    expect(await updateSessionMarks("a", { note: "x" }, "更新备注失败")).toBe(false);
    expect(calls.merged).toEqual([]);
    expect(toasts).toEqual(["error 更新备注失败"]);
  });

  test("two quick toggles run one after the other, each on the marks the first left", async () => {
    seedStore([row("a")]);
    const sent: SessionUpdate[] = [];
    let release: () => void = () => undefined;
    vi.spyOn(commands, "updateSession").mockImplementation(async (_id, update) => {
      sent.push(update);
      if (sent.length === 1) await new Promise<void>((resolve) => (release = resolve));
      return ok;
    });
    const first = updateSessionMarks("a", (marks) => ({ pinned: !marks.pinned }), "x");
    const second = updateSessionMarks("a", (marks) => ({ pinned: !marks.pinned }), "x");
    await vi.waitFor(() => expect(sent.length).toBe(1));
    release();
    expect(await Promise.all([first, second])).toEqual([true, true]);
    expect(sent.map((update) => update.is_pinned)).toEqual([true, false]);
    expect(useSessionStore.getState().sessions[0].pinned).toBe(false);
  });

  test("a row that left memory meanwhile is stored but not brought back", async () => {
    const calls = seedStore([row("a")]);
    vi.spyOn(commands, "updateSession").mockImplementation(async () => {
      useSessionStore.setState({ sessions: [] });
      return ok;
    });
    expect(await updateSessionMarks("a", { saved: true }, "x")).toBe(true);
    expect(calls.merged).toEqual([]);
    expect(useSessionStore.getState().sessions).toEqual([]);
  });

  test("a row a held view keeps takes its marks there, and a delete takes it off the view", async () => {
    const calls = seedStore([row("b")]);
    keepRows([row("a")]);
    vi.spyOn(commands, "updateSession").mockResolvedValue(ok);
    vi.spyOn(commands, "deleteSession").mockResolvedValue(ok);
    expect(await updateSessionMarks("a", { note: "seen" }, "x")).toBe(true);
    expect(keptRow("a")?.note).toBe("seen");
    expect(calls.merged).toEqual([]);
    expect(await deleteSessionRecord("a")).toBe(true);
    expect(keptRow("a")).toBeUndefined();
    expect(useKeptRows.getState().removed.has("a")).toBe(true);
    expect(useSessionStore.getState().sessions.map((r) => r.id)).toEqual(["b"]);
    clearKept();
  });
});

describe("deleteSessionRecord", () => {
  test("the row leaves the store once the backend deleted it", async () => {
    const calls = seedStore([row("a"), row("b")]);
    vi.spyOn(commands, "deleteSession").mockResolvedValue(ok);
    expect(await deleteSessionRecord("a")).toBe(true);
    expect(calls.deleted).toEqual(["a"]);
    expect(useSessionStore.getState().sessions.map((r) => r.id)).toEqual(["b"]);
  });

  test("a refused deletion keeps the row and shows why", async () => {
    const calls = seedStore([row("a")]);
    vi.spyOn(commands, "deleteSession").mockResolvedValue(failed("Failed to delete session: disk I/O error"));
    expect(await deleteSessionRecord("a")).toBe(false);
    expect(calls.deleted).toEqual([]);
    expect(useSessionStore.getState().sessions.map((r) => r.id)).toEqual(["a"]);
    expect(toasts).toEqual(["error 删除记录失败 | Failed to delete session: disk I/O error"]);
  });
});
