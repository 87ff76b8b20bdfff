import { describe, expect, test } from "vitest";

import {
  BINARY_UNSUPPORTED,
  buildSendParams,
  composerFromRequest,
  composerToRequest,
  CAPTURED_BODY_NAME,
  BINARY_NOT_COPIED,
  headerLines,
  createCurlCommand,
  defaultProxyUrl,
  emptyRow,
  headerNameSuggestions,
  headerValueSuggestions,
  initialComposer,
  outgoingUrl,
  rowsFromUrl,
  SCHEME_UNSUPPORTED,
  urlWithRows,
} from "./composerModel";
import type { ComposerState } from "./composerModel";

function composer(change: Partial<ComposerState> = {}): ComposerState {
  return { ...initialComposer("http://127.0.0.1:8800"), ...change };
}

describe("URL and query rows", () => {
  test("a URL with two pairs fills two rows; disabling one drops it from the URL", () => {
    const url = "https://a.test/p?x=1&y=two%20words";
    const rows = rowsFromUrl(url);
    expect(rows.map((r) => [r.key, r.value])).toEqual([
      ["x", "1"],
      ["y", "two words"],
    ]);
    rows[0] = { ...rows[0], enabled: false };
    // The pair left alone keeps the text it was typed in.
    expect(urlWithRows(url, rows)).toBe("https://a.test/p?y=two%20words");
    rows[1] = { ...rows[1], value: "three words" };
    expect(urlWithRows(url, rows)).toBe("https://a.test/p?y=three+words");
  });

  test("a URL its rows did not change is the URL as typed", () => {
    const url = "http://127.0.0.1:9/a%2Fb?flag&c=%20&d=it's&e=1;f=2";
    expect(urlWithRows(url, rowsFromUrl(url))).toBe(url);
    const rows = rowsFromUrl(url);
    rows.push(emptyRow({ key: "n", value: "a&b" }));
    expect(urlWithRows(url, rows)).toBe("http://127.0.0.1:9/a%2Fb?flag&c=%20&d=it's&e=1;f=2&n=a%26b");
  });

  test.each([
    ["as typed", "http://127.0.0.1:9/a%2Fb?flag&d=it's", "http://127.0.0.1:9/a%2Fb?flag&d=it's"],
    ["without its fragment", "http://127.0.0.1:9/p?x=1#part", "http://127.0.0.1:9/p?x=1"],
    ["a blank encoded", "http://127.0.0.1:9/p?q=a b", "http://127.0.0.1:9/p?q=a%20b"],
    ["beyond ASCII encoded", "http://127.0.0.1:9/é", "http://127.0.0.1:9/%C3%A9"],
    ["not absolute", "/p?x=1", null],
  ])("the URL that goes out: %s", (_name, url, outgoing) => {
    expect(outgoingUrl({ url, queryRows: rowsFromUrl(url) })).toBe(outgoing);
  });

  test.each([
    ["no question mark", "https://a.test/p", [["", ""]]],
    ["no scheme", "a.test/p?k=v", [["k", "v"]]],
    ["a bare question mark", "https://a.test/p?", [["", ""]]],
  ])("%s", (_name, url, pairs) => {
    expect(rowsFromUrl(url).map((r) => [r.key, r.value])).toEqual(pairs);
  });

  test("rows without key, or switched off, leave just the part before ?", () => {
    expect(urlWithRows("https://a.test/p?old=1", [emptyRow(), emptyRow({ key: "k", enabled: false })])).toBe(
      "https://a.test/p",
    );
  });
});

describe("the proxy URL of the configuration", () => {
  test.each([
    ["0.0.0.0", 9000, "http://127.0.0.1:9000"],
    ["", 9000, "http://127.0.0.1:9000"],
    ["192.168.1.2", 0, "http://192.168.1.2:8800"],
  ])("%s:%s", (host, port, url) => expect(defaultProxyUrl(host, port)).toBe(url));
});

describe("opening with a request", () => {
  test.each([
    [
      "form content type",
      { "content-type": "application/x-www-form-urlencoded" },
      "a=1&b=x%20y",
      "x-www-form-urlencoded",
    ],
    [
      "form content type, text that is no pairs",
      { "Content-Type": "application/x-www-form-urlencoded" },
      "just text",
      "raw",
    ],
    ["empty text", {}, "", "none"],
    ["JSON text", {}, '{"a":1}', "json"],
    ["other text", { "Content-Type": "text/plain" }, "hello", "raw"],
    ["JSON text under a JSON type", { "content-type": "application/vnd.api+json" }, '{"a":1}', "json"],
    ["JSON text under a form type", { "Content-Type": "application/x-www-form-urlencoded" }, '{"a":1}', "raw"],
    ["JSON text under a text type", { "Content-Type": "text/plain" }, "[1]", "raw"],
  ])("%s gives the body type", (_name, headers, body, type) => {
    expect(composerFromRequest({ method: "post", url: "https://a.test/", headers, body }, composer()).bodyType).toBe(
      type,
    );
  });

  test("form pairs become rows; an object body is shown as JSON indented by 4; the method is upper-cased", () => {
    const form = composerFromRequest(
      {
        method: "put",
        url: "https://a.test/?q=1",
        headers: { "content-type": "application/x-www-form-urlencoded" },
        body: "a=1&b=x%20y",
      },
      composer(),
    );
    expect(form.method).toBe("PUT");
    expect(form.queryRows.map((r) => r.key)).toEqual(["q"]);
    expect(form.formRows.map((r) => [r.key, r.value])).toEqual([
      ["a", "1"],
      ["b", "x y"],
    ]);
    const json = composerFromRequest({ url: "https://a.test/", body: { a: [1] } }, composer());
    expect(json.bodyText).toBe('{\n    "a": [\n        1\n    ]\n}');
    expect(json.method).toBe("GET");
  });

  test("what the window gets back opens the same request", () => {
    const state = composerFromRequest(
      { method: "POST", url: "https://a.test/p?x=1", headers: { "X-A": "1" }, body: '{"a":1}' },
      composer(),
    );
    const again = composerFromRequest(composerToRequest(state), composer());
    expect(buildSendParams(again)).toEqual(buildSendParams(state));
  });
});

describe("building the request", () => {
  test("a POST with JSON sets Content-Type, replacing a row written exactly so", () => {
    const state = composer({
      method: "POST",
      url: "https://a.test/api",
      headerRows: [
        emptyRow({ key: "Content-Type", value: "text/plain" }),
        emptyRow({ key: "X-A", value: "1" }),
        emptyRow({ key: "X-A", value: "2" }),
      ],
      bodyText: '{"a":1}',
    });
    const built = buildSendParams(state);
    expect(built).toEqual({
      ok: true,
      params: {
        url: "https://a.test/api",
        method: "POST",
        headers: { "X-A": "2", "Content-Type": "application/json" },
        body: '{"a":1}',
        proxy: "http://127.0.0.1:8800",
      },
    });
  });

  test("a GET never carries a body, whatever the body tab holds", () => {
    const built = buildSendParams(composer({ url: "https://a.test/", bodyType: "raw", bodyText: "x", queryRows: [] }));
    expect(built.ok && built.params.body).toBeNull();
  });

  test("form fields are form-encoded; the proxy is left out when switched off", () => {
    const built = buildSendParams(
      composer({
        method: "PATCH",
        url: "https://a.test/",
        queryRows: [],
        bodyType: "x-www-form-urlencoded",
        formRows: [emptyRow({ key: "a", value: "1 2" }), emptyRow({ key: "b", value: "&", enabled: false })],
        useProxy: false,
      }),
    );
    expect(built).toMatchObject({
      ok: true,
      params: { body: "a=1+2", headers: { "Content-Type": "application/x-www-form-urlencoded" }, proxy: null },
    });
  });

  test.each([
    ["no URL", { url: "  " }, "Please enter a URL"],
    ["a relative URL", { url: "/api" }, "Invalid URL"],
    ["a host without scheme", { url: "a.test/api" }, "Invalid URL"],
    ["an ftp URL", { url: "ftp://a.test/file" }, SCHEME_UNSUPPORTED],
    ["a file URL", { url: "file:///etc/passwd" }, SCHEME_UNSUPPORTED],
    [
      "form-data on a POST",
      { url: "https://a.test/", method: "POST", bodyType: "form-data" as const },
      "Form-data is not supported yet when using proxy mode",
    ],
    [
      "a chosen binary file on a PUT",
      {
        url: "https://a.test/",
        method: "PUT",
        bodyType: "binary" as const,
        binaryFile: { name: "a.bin", size: 3, type: "" },
      },
      BINARY_UNSUPPORTED,
    ],
  ])("%s is refused", (_name, change, error) => {
    expect(buildSendParams(composer(change))).toEqual({ ok: false, error });
    expect(createCurlCommand(composer(change))).toEqual({ ok: false, error });
  });
});

describe("Copy as cURL", () => {
  test("one line: URL, method, headers, body and proxy, single quotes kept safe", () => {
    const made = createCurlCommand(
      composer({
        method: "POST",
        url: "https://a.test/x",
        queryRows: [],
        headerRows: [emptyRow({ key: "X-Note", value: "it's" })],
        bodyType: "raw",
        bodyText: "say 'hi'",
      }),
    );
    expect(made).toEqual({
      ok: true,
      command:
        "curl 'https://a.test/x' -X POST -H 'X-Note: it'\\''s' --data-raw 'say '\\''hi'\\''' --proxy 'http://127.0.0.1:8800'",
    });
  });

  test("a GET without proxy is the URL alone", () => {
    expect(createCurlCommand(composer({ url: "https://a.test/", queryRows: [], useProxy: false }))).toEqual({
      ok: true,
      command: "curl 'https://a.test/'",
    });
  });
});

describe("header suggestions", () => {
  test("twenty names while empty, up to fifteen matches once typed, values by name", () => {
    expect(headerNameSuggestions("")).toHaveLength(20);
    const matches = headerNameSuggestions("content");
    expect(matches.length).toBeLessThanOrEqual(15);
    expect(matches).toContain("Content-Type");
    expect(matches.every((name) => name.toLowerCase().includes("content"))).toBe(true);
    expect(headerValueSuggestions("content-type", "json")).toEqual(["application/json"]);
    expect(headerValueSuggestions("X-Unknown", "")).toEqual([]);
  });
});

describe("bodies that are bytes, and what travels between composers", () => {
  const bytes = "AP8Q"; // 00 ff 10

  test("a captured binary body opens as a chosen file and goes out as its bytes", () => {
    const state = composerFromRequest(
      { method: "PUT", url: "https://a.test/", headers: { "Content-Type": "image/png" }, bodyBase64: bytes },
      composer(),
    );
    expect(state.bodyType).toBe("binary");
    expect(state.binaryFile).toEqual({ name: CAPTURED_BODY_NAME, size: 3, type: "image/png", base64: bytes });
    const built = buildSendParams(state);
    expect(built.ok && built.params).toMatchObject({ body: null, body_base64: bytes });
    expect(createCurlCommand(state)).toEqual({ ok: false, error: BINARY_NOT_COPIED });
    expect(composerToRequest(state).bodyBase64).toBe(bytes);
  });

  test("独立窗口 gives a GET no Content-Type it never had; a POST takes the one its send sets", () => {
    const get = composer({ url: "https://a.test/", headerRows: [emptyRow({ key: "X-Comp", value: "1" })] });
    expect(composerToRequest(get).headers).toEqual({ "X-Comp": "1" });
    expect(composerToRequest({ ...get, method: "POST" }).headers).toEqual({
      "X-Comp": "1",
      "Content-Type": "application/json",
    });
  });

  test("every header line that came is a line of its own", () => {
    expect(headerLines({ "set-cookie": "a=1\nb=2", "x-a": "1, 2" })).toEqual([
      "set-cookie: a=1",
      "set-cookie: b=2",
      "x-a: 1, 2",
    ]);
  });
});
