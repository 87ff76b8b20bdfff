import { describe, expect, test, vi } from "vitest";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn(), info: vi.fn() } }));

import { toast } from "sonner";

import type { SendRequestResponse } from "../platform/bindings";
import type { SessionRow } from "../models/session";
import { comparePayload, NO_ORIGINAL_RESPONSE, rawResponseText, retryAndCompare } from "./compare";
import type { CompareServices } from "./compare";

const fresh: SendRequestResponse = {
  status: 201,
  status_text: "Created",
  headers: { "content-type": "text/plain" },
  body: "new",
  body_base64: null,
  is_binary: false,
  time: 3,
  size: 3,
};

function row(extra: Partial<SessionRow> = {}): SessionRow {
  return {
    id: "s1",
    url: "http://127.0.0.1:9/a",
    method: "post",
    status: 200,
    request: {
      method: "POST",
      url: "http://127.0.0.1:9/a?x=1",
      headers: { "x-a": "1" },
      body: "plain",
      rawBody: [114, 97, 119],
      bodyTruncated: false,
    },
    response: {
      statusCode: 200,
      message: "OK",
      headers: { "content-type": "text/plain" },
      setCookies: [],
      isStreaming: false,
      responseCancelled: false,
      body: "old",
      bodyTruncated: false,
    },
    ...extra,
  };
}

describe("the raw response text", () => {
  test.each([
    [
      "status line, headers, empty line, body, CR LF",
      { status: 200, message: "OK", headers: { a: "1", b: "2" }, body: "x\ny" },
      "HTTP/1.1 200 OK\r\na: 1\r\nb: 2\r\n\r\nx\ny",
    ],
    ["no message: no trailing blank", { status: 204, message: "", headers: {}, body: "" }, "HTTP/1.1 204\r\n"],
    ["unknown status is 0", { status: null, message: null, headers: null, body: "" }, "HTTP/1.1 0\r\n"],
  ])("%s", (_name, response, expected) => {
    expect(rawResponseText(response)).toBe(expected);
  });

  test("the earlier response takes the row's status and message where the response has none", () => {
    const payload = comparePayload(
      row({
        status: 502,
        statusMessage: "Bad Gateway",
        response: { ...row().response!, statusCode: 0, message: null },
      }),
      fresh,
    );
    expect(payload.original).toBe("HTTP/1.1 502 Bad Gateway\r\ncontent-type: text/plain\r\n\r\nold");
    expect(payload.modified).toBe("HTTP/1.1 201 Created\r\ncontent-type: text/plain\r\n\r\nnew");
    expect(payload.language).toBe("text");
  });

  test("a row without a response is compared with a placeholder", () => {
    expect(comparePayload(row({ response: null }), fresh).original).toBe(NO_ORIGINAL_RESPONSE);
  });
});

describe("retry and compare", () => {
  function services(send: CompareServices["send"]) {
    const opened: unknown[] = [];
    const fake: CompareServices = {
      send,
      openDiff: async (payload) => opened.push(payload),
      proxy: () => "http://127.0.0.1:8800",
    };
    return { fake, opened };
  }

  test("sends the row's request once through the proxy (raw body first) and opens both responses", async () => {
    const send = vi.fn<CompareServices["send"]>(async () => ({ status: "ok" as const, data: fresh }));
    const { fake, opened } = services(send);
    expect(await retryAndCompare(row(), fake)).toBe(true);
    expect(send).toHaveBeenCalledWith({
      url: "http://127.0.0.1:9/a?x=1",
      method: "POST",
      headers: { "x-a": "1" },
      body: "raw",
      proxy: "http://127.0.0.1:8800",
    });
    expect(opened).toEqual([comparePayload(row(), fresh)]);
    expect(toast.success).toHaveBeenCalledWith("已打开响应 Raw 对比");
  });

  test.each([
    ["the backend's text as the detail", "connection refused", ["重试请求失败", { description: "connection refused" }]],
    ["the fixed text when it is empty", "", ["重试请求失败"]],
  ])("a failed send shows %s and opens nothing", async (_name, error, shown) => {
    const { fake, opened } = services(async () => ({ status: "error" as const, error }));
    expect(await retryAndCompare(row(), fake)).toBe(false);
    expect(opened).toEqual([]);
    expect(toast.error).toHaveBeenLastCalledWith(...shown);
  });

  test("a thrown failure shows the comparison's failure text", async () => {
    const { fake } = services(async () => {
      throw new Error("socket gone");
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await retryAndCompare(row(), fake)).toBe(false);
    expect(toast.error).toHaveBeenLastCalledWith("重试并对比响应失败");
  });

  test("a GET row without request detail sends its URL with GET and no body", async () => {
    const send = vi.fn<CompareServices["send"]>(async () => ({ status: "ok" as const, data: fresh }));
    const { fake } = services(send);
    await retryAndCompare({ id: "s2", url: "http://127.0.0.1:9/b" }, fake);
    expect(send).toHaveBeenCalledWith({
      url: "http://127.0.0.1:9/b",
      method: "GET",
      headers: {},
      body: null,
      proxy: "http://127.0.0.1:8800",
    });
  });
});
