import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Theme } from "@radix-ui/themes";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

const toasts: string[] = [];
vi.mock("sonner", () => ({
  toast: {
    success: (text: string) => toasts.push(`success ${text}`),
    error: (text: string) => toasts.push(`error ${text}`),
    info: (text: string) => toasts.push(`info ${text}`),
    warning: (text: string) => toasts.push(`warning ${text}`),
  },
}));

type Handler = (message: { event: string; id: number; payload: unknown }) => void;
const listeners = new Map<string, Handler>();
const emitted: { target: string; event: string; payload: unknown }[] = [];
vi.mock("../platform/events", () => ({
  currentLabel: () => "send-request",
  listen: async (event: string, handler: Handler) => {
    listeners.set(event, handler);
    return () => listeners.delete(event);
  },
  emit: async () => undefined,
  emitTo: async (target: string, event: string, payload: unknown) => void emitted.push({ target, event, payload }),
}));

// The code editor's chunk loads in the background while these cases run, and
// needs a whole window (its preferences, its files under /min/vs): here the
// answer's text is shown as a plain block.
vi.mock("../ui/code/MonacoCodeViewer", () => ({
  default: ({ code }: { code: string }) => <pre data-testid="code-text">{code}</pre>,
}));

import type { Result, SendRequestParams, SendRequestResponse } from "../platform/bindings";
import { commands } from "../platform/commands";
import { useDialogStore } from "../platform/dialogStore";
import ImportRequest from "./ImportRequest";
import { SendRequestContent } from "./SendRequestContent";
import { SendRequestWindow } from "./SendRequestWindow";

const answer = (body: string, status = 200): Result<SendRequestResponse, string> => ({
  status: "ok",
  data: {
    status,
    status_text: status === 200 ? "OK" : "Not Found",
    headers: { "content-type": "text/plain", "x-origin": "1" },
    body,
    body_base64: null,
    is_binary: false,
    time: 12,
    size: 2048,
  },
});

function inTheme(node: ReactNode) {
  return render(<Theme>{node}</Theme>);
}

beforeEach(() => {
  toasts.length = 0;
  listeners.clear();
  emitted.length = 0;
  vi.restoreAllMocks();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(commands, "getConfig").mockResolvedValue({ status: "ok", data: { host: "0.0.0.0", port: 9911 } as never });
});
afterEach(() => cleanup());

function typeUrl(url: string) {
  fireEvent.change(screen.getByRole("textbox", { name: "URL" }), { target: { value: url } });
}

async function click(name: string) {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name }));
  });
}

describe("the composer", () => {
  test("sends through the configured proxy and shows status, time, size and headers", async () => {
    const send = vi.spyOn(commands, "sendRequest").mockResolvedValue(answer("hello"));
    inTheme(<SendRequestContent layout="horizontal" />);
    expect(screen.getByText("发送请求后在此查看响应")).toBeTruthy();
    await act(async () => undefined);
    typeUrl("http://127.0.0.1:9/a?x=1");
    await click("Send");
    expect(send).toHaveBeenCalledWith<[SendRequestParams]>({
      url: "http://127.0.0.1:9/a?x=1",
      method: "GET",
      headers: {},
      body: null,
      proxy: "http://127.0.0.1:9911",
    });
    await vi.waitFor(() => expect(screen.getByTestId("response-status").textContent).toBe("200 OK"), { timeout: 5000 });
    expect(screen.getByText("12ms")).toBeTruthy();
    expect(screen.getByText("2.00 KB")).toBeTruthy();
    expect((await screen.findByTestId("code-text")).textContent).toBe("hello");
  });

  test("only the latest send is shown; Cancel forgets the running one", async () => {
    let first: (value: Result<SendRequestResponse, string>) => void = () => undefined;
    vi.spyOn(commands, "sendRequest")
      .mockImplementationOnce(() => new Promise((resolve) => (first = resolve)))
      .mockResolvedValueOnce(answer("second", 404));
    inTheme(<SendRequestContent layout="vertical" />);
    typeUrl("http://127.0.0.1:9/a");
    await click("Send");
    await click("Cancel");
    expect(toasts).toEqual(["info 请求已取消"]);
    expect(screen.getByText("发送请求后在此查看响应")).toBeTruthy();
    await click("Send");
    await vi.waitFor(() => expect(screen.getByTestId("response-status").textContent).toBe("404 Not Found"), {
      timeout: 5000,
    });
    await act(async () => first(answer("first")));
    expect(screen.getByTestId("response-status").textContent).toBe("404 Not Found");
  });

  test("a refused request says why and sends nothing; a backend error shows its text", async () => {
    const send = vi
      .spyOn(commands, "sendRequest")
      .mockResolvedValue({ status: "error", error: "Failed to send request: connection refused" });
    inTheme(<SendRequestContent layout="horizontal" />);
    await click("Send");
    typeUrl("/relative");
    await click("Send");
    expect(send).not.toHaveBeenCalled();
    typeUrl("http://127.0.0.1:1/");
    await click("Send");
    expect(toasts).toEqual([
      "error Please enter a URL",
      "error Invalid URL",
      "error Failed to send request: connection refused",
    ]);
    expect(screen.getByTestId("response-error").textContent).toBe("Failed to send request: connection refused");
  });

  test("copy body without a result says there is none", async () => {
    inTheme(<SendRequestContent layout="horizontal" />);
    await click("复制正文");
    expect(toasts).toEqual(["error 暂无响应正文"]);
  });
});

describe("the composer window", () => {
  test("listens for its request, then says it is ready to the main window, and opens what it is sent", async () => {
    inTheme(<SendRequestWindow />);
    await act(async () => undefined);
    expect(listeners.has("send-request-initial")).toBe(true);
    expect(emitted).toEqual([{ target: "main", event: "send-request-ready", payload: {} }]);
    await act(async () =>
      listeners.get("send-request-initial")?.({
        event: "send-request-initial",
        id: 1,
        payload: JSON.stringify({
          method: "put",
          url: "http://127.0.0.1:9/w?k=v",
          headers: { "X-A": "1" },
          body: "{}",
        }),
      }),
    );
    expect((screen.getByRole("textbox", { name: "URL" }) as HTMLInputElement).value).toBe("http://127.0.0.1:9/w?k=v");
    expect(screen.getAllByText("Headers (1)").length).toBeGreaterThan(0);
    expect(screen.getAllByText("Body (JSON)").length).toBeGreaterThan(0);
  });
});

describe("the import dialog", () => {
  test("a pasted raw request ends in the composer, prefilled", async () => {
    useDialogStore.setState({ importRequest: true, sendRequest: null });
    inTheme(<ImportRequest />);
    const field = screen.getByRole("textbox", { name: "导入内容" });
    fireEvent.paste(field, { clipboardData: { getData: () => "POST /login HTTP/1.1\nHost: a.test\n\nuser=x" } });
    await click("Import");
    expect(toasts).toEqual(["success HTTP Raw 请求解析成功"]);
    expect(useDialogStore.getState()).toMatchObject({
      importRequest: false,
      sendRequest: {
        draft: { method: "POST", url: "https://a.test/login", headers: { Host: "a.test" }, body: "user=x" },
      },
    });
  });

  test("text it cannot read says why and cannot be imported", async () => {
    inTheme(<ImportRequest />);
    fireEvent.change(screen.getByRole("textbox", { name: "导入内容" }), { target: { value: "GET /x" } });
    expect(screen.getByTestId("import-unrecognised").textContent).toContain("第 1 行");
    expect((screen.getByRole("button", { name: "Import" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
