import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Theme } from "@radix-ui/themes";
import type { ReactNode } from "react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

type Handler = (message: { event: string; id: number; payload: unknown }) => void;
const listeners = new Map<string, Handler>();
const emitted: { target: string; event: string; payload: unknown }[] = [];

vi.mock("../platform/events", () => ({
  currentLabel: () => "tool-workbench-json-preview",
  listen: async (event: string, handler: Handler) => {
    listeners.set(event, handler);
    return () => listeners.delete(event);
  },
  emit: async (event: string, payload: unknown) => void emitted.push({ target: "*", event, payload }),
  emitTo: async (target: string, event: string, payload: unknown) => void emitted.push({ target, event, payload }),
}));

const openToolWindowWithInit = vi.fn(async (_toolId: string, _payload?: unknown) => true);
vi.mock("../platform/windows", async (original) => ({
  ...(await original<typeof import("../platform/windows")>()),
  openToolWindowWithInit: (toolId: string, payload?: unknown) => openToolWindowWithInit(toolId, payload),
}));

import { useDialogStore } from "../platform/dialogStore";
import { ToolWorkbenchDialog } from "./ToolWorkbenchDialog";
import { ToolWorkbenchWindow } from "./ToolWorkbenchWindow";

function inTheme(node: ReactNode) {
  return render(<Theme>{node}</Theme>);
}

beforeEach(() => {
  listeners.clear();
  emitted.length = 0;
  openToolWindowWithInit.mockClear();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => cleanup());

describe("the tool dialog", () => {
  test("在新窗口打开 hands the tool's current input to its window and closes the dialog", async () => {
    useDialogStore.getState().openToolWorkbench("json-preview", { json: "[1]" });
    inTheme(<ToolWorkbenchDialog />);
    expect(screen.getByRole("heading", { name: "JSON 预览工具" })).toBeTruthy();
    const input = screen.getByRole("textbox", { name: "JSON" }) as HTMLTextAreaElement;
    expect(input.value).toBe("[1]");
    fireEvent.change(input, { target: { value: '{"typed":true}' } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "在新窗口打开" }));
    });
    expect(openToolWindowWithInit).toHaveBeenCalledWith("json-preview", { json: '{"typed":true}' });
    expect(useDialogStore.getState().toolWorkbench).toBeNull();
  });
});

describe("the tool window", () => {
  async function openWindow() {
    inTheme(
      <MemoryRouter initialEntries={["/tools/json-preview"]}>
        <Routes>
          <Route path="/tools/:toolId" element={<ToolWorkbenchWindow />} />
        </Routes>
      </MemoryRouter>,
    );
    await vi.waitFor(() => expect(emitted).toHaveLength(2));
  }
  const initial = (payload: unknown) =>
    act(async () => listeners.get("tool-workbench-initial")?.({ event: "tool-workbench-initial", id: 1, payload }));

  test("says it is ready, to every window and to main, once it listens", async () => {
    await openWindow();
    const ready = { label: "tool-workbench-json-preview", toolId: "json-preview" };
    expect(emitted).toEqual([
      { target: "*", event: "tool-workbench-ready", payload: ready },
      { target: "main", event: "tool-workbench-ready", payload: ready },
    ]);
    expect(screen.queryByRole("button", { name: "在新窗口打开" })).toBeNull();
  });

  test("takes its own tool's payload and ignores another tool's", async () => {
    await openWindow();
    const input = () => (screen.getByRole("textbox", { name: "JSON" }) as HTMLTextAreaElement).value;
    await initial(JSON.stringify({ toolId: "json-to-ts", payload: { json: "other" } }));
    expect(input()).toBe("");
    await initial(JSON.stringify({ toolId: "json-preview", payload: { json: '{"a":1}' } }));
    expect(input()).toBe('{"a":1}');
    expect(screen.getByTestId("json-preview-output").textContent).toBe('{\n  "a": 1\n}');
    await initial({ toolId: "json-preview", payload: { json: "[2]" } });
    expect(input()).toBe("[2]");
  });
});
