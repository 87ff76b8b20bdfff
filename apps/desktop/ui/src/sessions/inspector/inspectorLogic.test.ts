import { describe, expect, test } from "vitest";

import { cookieExpiryText, cookieFlags, parseCookieHeader, parseSetCookies, setCookiesCopyText } from "./cookies";
import { displayHeaderName, headerEntries, headersCopyText, sortHeaderEntries } from "../../ui/body/headers";
import { queryCopyText, queryParams } from "./query";
import { buildRawRequest, buildRawResponse, pathWithQuery } from "./raw";
import { breakpointCountdown, errorPanelText, guideReasonText, guideScope, mobilePlatforms } from "./sessionState";
import { formatTimingValue, stageValues, waterfallBars } from "./timing";
import { formatClockTime, tlsRows } from "./tls";

const names = (headers: Record<string, string>, context: "request" | "response" | "generic", cookies: string[] = []) =>
  sortHeaderEntries(headerEntries(headers, cookies), context).map((e) => `${e.name}=${e.value}`);

describe("header order", () => {
  test.each([
    [
      "request priority first",
      { "User-Agent": "ua", Accept: "*/*", Host: "h" },
      "request",
      [],
      ["Host=h", "Accept=*/*", "User-Agent=ua"],
    ],
    [
      "unlisted after listed, case-insensitive by name",
      { "x-b": "1", "X-a": "2", Cookie: "c" },
      "request",
      [],
      ["Cookie=c", "X-a=2", "x-b=1"],
    ],
    ["generic context sorts by name, then value", { b: "2", a: "9", A2: "" }, "generic", [], ["a=9", "A2=", "b=2"]],
    [
      "Set-Cookie values keep their order after the headers before them alphabetically",
      { "content-type": "text/plain", Vary: "x", "access-control-allow-origin": "*", Age: "1" },
      "response",
      ["z=1", "a=2", "m=3"],
      [
        "content-type=text/plain",
        "access-control-allow-origin=*",
        "Age=1",
        "Set-Cookie=z=1",
        "Set-Cookie=a=2",
        "Set-Cookie=m=3",
        "Vary=x",
      ],
    ],
    ["empty values and names kept", { "": "", "X-Empty": "" }, "generic", [], ["=", "X-Empty="]],
    ["non-ASCII names and values", { "X-名字": "值", "X-Ä": "ü" }, "generic", [], ["X-Ä=ü", "X-名字=值"]],
    // The backend folds a repeated header into one value; a set-cookie key that
    // repeats the separate list is shown once.
    [
      "repeated header folded, set-cookie not doubled",
      { accept: "a, b", "set-cookie": "s=1" },
      "response",
      ["s=1"],
      ["accept=a, b", "Set-Cookie=s=1"],
    ],
  ] as const)("%s", (_name, headers, context, cookies, expected) => {
    expect(names(headers, context, [...cookies])).toEqual(expected);
  });

  test("display form and copy text", () => {
    expect(displayHeaderName("x-FORWARDED-for")).toBe("X-Forwarded-For");
    expect(displayHeaderName(":authority")).toBe(":authority");
    const entries = sortHeaderEntries(headerEntries({ host: "h", accept: "*/*" }), "request");
    expect(headersCopyText(entries)).toBe("host: h\naccept: */*");
    expect(headersCopyText([])).toBe("");
  });
});

describe("Set-Cookie parsing", () => {
  test("a=b=c; Max-Age=60; HttpOnly", () => {
    const [cookie] = parseSetCookies(["a=b=c; Max-Age=60; HttpOnly"]);
    expect(cookie).toMatchObject({ name: "a", value: "b=c", maxAge: 60, httpOnly: true, secure: false });
    expect(cookieExpiryText(cookie)).toBe("60s");
    expect(cookieFlags(cookie)).toEqual(["HttpOnly"]);
  });

  test.each([
    [
      "attributes in any case",
      "id=1; DOMAIN=ex.test; path=/a; SECURE; samesite=Lax; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Foo=bar",
      {
        name: "id",
        value: "1",
        domain: "ex.test",
        path: "/a",
        secure: true,
        sameSite: "Lax",
        expires: "Wed, 21 Oct 2026 07:28:00 GMT",
      },
    ],
    ["no value", "flag", { name: "flag", value: "" }],
    ["non-ASCII", "名=值; Path=/ü", { name: "名", value: "值", path: "/ü" }],
  ])("%s", (_name, value, expected) => {
    expect(parseSetCookies([value])[0]).toMatchObject(expected);
  });

  test("a max-age that is no integer is left out", () => {
    expect(parseSetCookies(["a=1; Max-Age=soon"])[0].maxAge).toBeUndefined();
  });

  test("empty values are skipped; copy text carries the present attributes", () => {
    const cookies = parseSetCookies(["", "a=1; Path=/; Secure; SameSite=None", "b=2; Max-Age=0"]);
    expect(cookies.map((c) => c.name)).toEqual(["a", "b"]);
    expect(setCookiesCopyText(cookies)).toBe("a=1; Path=/; Secure; SameSite=None\nb=2; Max-Age=0");
    expect(cookieExpiryText(cookies[0])).toBe("-");
  });

  test("request cookies from the Cookie header", () => {
    expect(parseCookieHeader("a=1; b=x=y;; c")).toEqual([
      { name: "a", value: "1" },
      { name: "b", value: "x=y" },
      { name: "c", value: "" },
    ]);
    expect(parseCookieHeader(undefined)).toEqual([]);
  });
});

describe("query parameters", () => {
  test.each([
    // Every pair as sent, in order, repeats and the case of names kept.
    [
      "http://h/p?a=1&b=%E4%BD%A0&a=3&A=4",
      {
        ok: true,
        params: [
          ["a", "1"],
          ["b", "你"],
          ["a", "3"],
          ["A", "4"],
        ],
      },
      "a=1&b=你&a=3&A=4",
    ],
    ["http://h/p", { ok: true, params: [] }, ""],
    ["not a url", { ok: false }, null],
    ["", { ok: false }, null],
  ] as const)("%s", (url, expected, copy) => {
    const parsed = queryParams(url);
    expect(parsed).toEqual(expected);
    if (parsed.ok && copy !== null) expect(queryCopyText(parsed.params)).toBe(copy);
  });
});

describe("raw text", () => {
  test("the request begins with its request line and ends with the body", () => {
    const text = buildRawRequest({
      method: "POST",
      url: "http://127.0.0.1:8080/a/b?x=1&y=2",
      httpVersion: "HTTP/2.0",
      headers: { "content-type": "application/json", "x-CUSTOM-id": "7" },
      body: '{"a":1}',
    });
    expect(text).toBe('POST /a/b?x=1&y=2 HTTP/2.0\r\nContent-Type: application/json\r\nX-Custom-Id: 7\r\n\r\n{"a":1}');
  });

  test.each([
    // The empty line closes the text when there is no body.
    [{}, "GET / HTTP/1.1\r\n"],
    [{ method: "", url: "http://[::1]:9/", httpVersion: "" }, "GET / HTTP/1.1\r\n"],
    [{ url: "http://u:p@h/p?q", headers: { "": "v" } }, "GET /p?q HTTP/1.1\r\n: v\r\n"],
  ])("defaults %#", (input, expected) => {
    expect(buildRawRequest(input)).toBe(expected);
  });

  test("the response: status line without trailing blanks, headers, Set-Cookie lines, body", () => {
    expect(
      buildRawResponse({
        statusCode: 200,
        statusMessage: "",
        headers: { "content-type": "text/plain" },
        setCookies: ["a=1", "b=2"],
        body: "hi",
      }),
    ).toBe("HTTP/1.1 200\r\nContent-Type: text/plain\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nhi");
    expect(buildRawResponse({ statusCode: 404, statusMessage: "Not Found", httpVersion: "1.0" })).toBe(
      "HTTP/1.0 404 Not Found\r\n",
    );
  });

  test("path with query", () => {
    expect(pathWithQuery("http://h")).toBe("/");
    expect(pathWithQuery("/rel?x")).toBe("/rel?x");
    expect(pathWithQuery(`http://h/${"a".repeat(10_000)}`)).toHaveLength(10_001);
  });
});

describe("timing waterfall", () => {
  test("dns 10, tcp 20, tls 30, ttfb 50: waiting is 0 and drawn as an empty bar", () => {
    const values = stageValues({ dns_ms: 10, tcp_ms: 20, tls_ms: 30, ttfb_ms: 50, download_ms: 40 });
    expect(values.waiting).toBe(0);
    const bars = waterfallBars(values);
    expect(bars.map((b) => [b.key, b.start, b.width, b.empty])).toEqual([
      ["dnsLookup", 0, 0.1, false],
      ["tcpConnection", 0.1, 0.2, false],
      ["tlsHandshake", 0.3, 0.3, false],
      ["waiting", 0.6, 0, true],
      ["download", 0.6, 0.4, false],
    ]);
  });

  test("no timing: every stage 0, no division by zero", () => {
    const bars = waterfallBars(stageValues(undefined));
    expect(bars.every((b) => b.empty && b.start === 0 && b.width === 0)).toBe(true);
  });

  test.each([
    [0, "0 μs"],
    [0.25, "250 μs"],
    [1, "1.00 ms"],
    [999.994, "999.99 ms"],
    [1234, "1.23 s"],
    [-5, "0 μs"],
    [Number.NaN, "0 μs"],
  ])("%s ms is written %s", (value, text) => {
    expect(formatTimingValue(value)).toBe(text);
  });
});

describe("TLS rows", () => {
  test("values, dashes and sides", () => {
    const started = new Date(2026, 0, 2, 3, 4, 5, 6).getTime();
    const { rows, sections } = tlsRows({
      sni: "ex.test",
      alpn: "",
      handshake_duration_ms: 12,
      handshake_without_mitm_duration_ms: 3,
      handshake_started_at_ms: started,
      client: { version: "TLSv1.3", cipher: null },
    });
    expect(rows.map((r) => r.value)).toEqual(["ex.test", "-", "12 ms", "3 ms", "03:04:05.006", "-"]);
    expect(sections).toEqual([
      {
        title: "Client",
        rows: [
          { label: "Version", value: "TLSv1.3" },
          { label: "Cipher", value: "-" },
          { label: "ALPN", value: "-" },
        ],
      },
    ]);
    expect(formatClockTime(null)).toBe("-");
  });
});

describe("panel states", () => {
  test.each([
    ["BP_ABORT_REQUEST|stopped by me", "request", "stopped by me"],
    ["BP_ABORT_RESPONSE|", "response", "断点手动中止"],
    ["BP_ABORT_RESPONSE", "response", "BP_ABORT_RESPONSE"],
    ["", "request", "请求发生错误"],
    ["", "response", "无法解析主机名。请仔细检查域名或更改 DNS 设置，这可能会修复问题。"],
    ["connection refused", "response", "connection refused"],
  ] as const)("error %j on the %s side", (error, side, text) => {
    expect(errorPanelText(error, side)).toBe(text);
  });

  test("countdown", () => {
    expect(breakpointCountdown(1000, 30, 1000)).toEqual({ share: 1, seconds: 30 });
    expect(breakpointCountdown(1000, 30, 16_000)).toEqual({ share: 0.5, seconds: 15 });
    expect(breakpointCountdown(1000, 30, 99_000)).toEqual({ share: 0, seconds: 0 });
    expect(breakpointCountdown(1000, 0, 1000)).toEqual({ share: 0, seconds: 0 });
  });

  test.each([
    ["lan", "127.0.0.1", "lan"],
    [null, "::1", "local"],
    [undefined, "[::1]", "local"],
    [null, "localhost", "local"],
    [null, "192.168.1.9", "lan"],
    ["weird", "", "lan"],
  ])("scope %s / %s -> %s", (scope, ip, expected) => {
    expect(guideScope(scope, ip)).toBe(expected);
  });

  test("reasons and platforms", () => {
    expect(guideReasonText("root_ca_not_trusted")).toBe("Vantrel 根证书尚未被系统或设备信任。");
    expect(guideReasonText("other")).toBe("当前请求仍处于加密态，尚未生成可查看的明文 HTTP 会话。");
    expect(mobilePlatforms("Mozilla/5.0 (Linux; Android 14; Pixel 8)")).toEqual(["android"]);
    expect(mobilePlatforms("Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)")).toEqual(["ios"]);
    expect(mobilePlatforms("curl/8.0")).toEqual(["ios", "android"]);
  });
});
