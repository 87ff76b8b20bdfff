import { Theme } from "@radix-ui/themes";
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

import type { SessionRow } from "../../models/session";

const calls = vi.hoisted(() => ({
  getSessionBody: vi.fn(),
  decompressContent: vi.fn(),
}));

vi.mock("../../platform/transport", async (actual) => ({
  ...(await actual<typeof import("../../platform/transport")>()),
  page: { token: "t", label: "main", native: false },
}));
vi.mock("../../platform/commands", async (actual) => ({
  ...(await actual<typeof import("../../platform/commands")>()),
  commands: calls,
}));
// The code editor is its own chunk; here its text is enough.
vi.mock("../../ui/code/CodeViewer", () => ({
  CodeViewer: ({ code, language }: { code: string; language: string }) => (
    <pre data-testid="code" data-language={language}>
      {code}
    </pre>
  ),
}));
vi.mock("../../models/preferences/PreferencesProvider", () => ({ usePreferences: () => ({ resolvedTheme: "light" }) }));

const { BodyViewer } = await import("./BodyViewer");

function session(headers: Record<string, string>, extra: Record<string, unknown> = {}): SessionRow {
  return {
    id: `s${Math.random()}`,
    response: {
      statusCode: 200,
      headers,
      setCookies: [],
      isStreaming: false,
      responseCancelled: false,
      bodyTruncated: false,
      ...extra,
    },
  };
}

function show(row: SessionRow) {
  return render(
    <Theme>
      <BodyViewer session={row} side="response" />
    </Theme>,
  );
}

const bytes = (text: string) => Array.from(new TextEncoder().encode(text));

beforeEach(() => {
  calls.getSessionBody.mockReset();
  calls.decompressContent.mockReset();
});
afterEach(cleanup);

describe("BodyViewer", () => {
  test("a JSON body from the body file is fetched once and shown formatted", async () => {
    calls.getSessionBody.mockResolvedValue({ status: "ok", data: bytes('{"a":[1]}') });
    show(session({ "Content-Type": "application/json" }, { bodyPath: "/cache/x.bin", bodySize: 9 }));
    expect((await screen.findByTestId("code")).textContent).toBe('{\n  "a": [\n    1\n  ]\n}');
    expect(screen.getByTestId("code").getAttribute("data-language")).toBe("json");
    expect(calls.getSessionBody).toHaveBeenCalledTimes(1);
    expect(calls.getSessionBody.mock.calls[0][1]).toBe("Response");
  });

  test("a body file gone from the body cache shows the backend's error in place", async () => {
    calls.getSessionBody.mockResolvedValue({ status: "error", error: "Body file not found" });
    show(session({}, { bodyPath: "/cache/gone.bin", bodySize: 10 }));
    expect((await screen.findByTestId("body-error")).textContent).toBe("Body file not found");
    expect(screen.queryByTestId("code")).toBeNull();
  });

  test("a body asked for before its session is written shows once it is", async () => {
    calls.getSessionBody
      .mockResolvedValueOnce({
        status: "error",
        error: "Failed to get session body: Session not found: Record not found",
      })
      .mockResolvedValueOnce({
        status: "error",
        error: "Failed to get session body: Session not found: Record not found",
      })
      .mockResolvedValue({ status: "ok", data: bytes("stored at last") });
    show(session({ "Content-Type": "text/plain" }, { bodyPath: "memory", bodySize: 14 }));
    await vi.waitFor(() => expect(screen.getByTestId("code").textContent).toBe("stored at last"), { timeout: 3000 });
    expect(calls.getSessionBody).toHaveBeenCalledTimes(3);
    expect(screen.queryByTestId("body-error")).toBeNull();
  });

  test("a failed fetch is tried again when the session's record changes", async () => {
    calls.getSessionBody
      .mockResolvedValueOnce({ status: "error", error: "Body file not found" })
      .mockResolvedValue({ status: "ok", data: bytes("later") });
    const row = session({ "Content-Type": "text/plain" }, { bodyPath: "/cache/x.bin", bodySize: 5 });
    const view = show(row);
    expect((await screen.findByTestId("body-error")).textContent).toBe("Body file not found");
    expect(calls.getSessionBody).toHaveBeenCalledTimes(1);
    view.rerender(
      <Theme>
        <BodyViewer session={{ ...row, response: { ...row.response!, isStreaming: false } }} side="response" />
      </Theme>,
    );
    expect((await screen.findByTestId("code")).textContent).toBe("later");
    expect(calls.getSessionBody).toHaveBeenCalledTimes(2);
  });

  test("a gzip body is shown decoded with its strip", async () => {
    calls.decompressContent.mockResolvedValue({ status: "ok", data: bytes("plain text") });
    show(session({ "content-encoding": "gzip" }, { body: [31, 139, 8, 0] }));
    expect((await screen.findByTestId("code")).textContent).toBe("plain text");
    expect(screen.getByTestId("decode-strip").textContent).toContain("Content-Encoding: gzip");
    expect(calls.decompressContent).toHaveBeenCalledWith([31, 139, 8, 0], "gzip");
  });

  test("a broken compressed stream shows the stored bytes and says the decode failed", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => undefined);
    calls.decompressContent.mockResolvedValue({ status: "error", error: "corrupt deflate stream" });
    show(session({ "content-encoding": "br" }, { body: bytes("not brotli") }));
    expect((await screen.findByTestId("code")).textContent).toBe("not brotli");
    expect(screen.queryByTestId("decode-strip")).toBeNull();
    expect(screen.getByTestId("decode-failed").textContent).toContain("corrupt deflate stream");
    expect(consoleError).toHaveBeenCalledWith("解压 Body 失败:", "corrupt deflate stream");
    consoleError.mockRestore();
  });

  test.each([
    ["empty inline body, nothing stored", {}, "无内容"],
    ["invalid UTF-8 as text", { body: [0x61, 0xc3, 0x28] }, "a\uFFFD("],
  ])("%s", async (_name, extra, text) => {
    show(session({ "content-type": "text/plain" }, extra));
    expect((await screen.findByText(text)).textContent).toBe(text);
    expect(calls.getSessionBody).not.toHaveBeenCalled();
  });

  test("a body over 5 MiB waits for consent", async () => {
    const big = new Uint8Array(5 * 1024 * 1024 + 1).fill(0x61);
    show(session({ "content-type": "text/plain" }, { body: big }));
    expect(await screen.findByText("超过 5MB 的正文默认隐藏以保证性能。")).toBeTruthy();
    expect(screen.queryByTestId("code")).toBeNull();
    screen.getByRole("button", { name: "继续预览" }).click();
    expect((await screen.findByTestId("code")).textContent?.length).toBe(big.length);
  });
});
