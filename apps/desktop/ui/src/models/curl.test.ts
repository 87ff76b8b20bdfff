import { execFileSync } from "node:child_process";

import { describe, expect, test, vi } from "vitest";

import { bodyText, generateCurlFromRequestPretty, generateCurlPretty, shellQuote } from "./curl";
import type { CurlRequest } from "./curl";

// What a POSIX shell hands curl for the command: each argument, as the shell
// parsed it (a stand-in `curl` prints them NUL-separated).
function shellArguments(command: string): string[] {
  const script = `curl() { for a in "$@"; do printf '%s\\0' "$a"; done; }\n${command}`;
  const out = execFileSync("/bin/sh", ["-c", script], { encoding: "utf8" });
  return out.split("\0").slice(0, -1);
}

const PROXY = "http://127.0.0.1:8800";

describe("generateCurlPretty", () => {
  test("a GET without headers or body is curl, the URL and --compressed, one part a line", () => {
    expect(generateCurlPretty({ url: "http://example.test/a?b=1", method: "GET" })).toBe(
      "curl \\\n  'http://example.test/a?b=1' \\\n  --compressed",
    );
  });

  test("a POST with headers, body and proxy is written in the multi-line form", () => {
    const text = generateCurlPretty({
      url: "http://example.test/post",
      method: "post",
      headers: { "Content-Type": "application/json", Accept: "*/*" },
      body: '{"a":1}',
      proxy: PROXY,
    });
    expect(text).toBe(
      [
        "curl",
        "-X POST",
        "'http://example.test/post'",
        "-H 'Content-Type: application/json'",
        "-H 'Accept: */*'",
        `--data '{"a":1}'`,
        "--compressed",
        "--proxy 'http://127.0.0.1:8800'",
      ].join(" \\\n  "),
    );
  });

  // Each case: the request, and the arguments a shell gives curl for it.
  const shellCases: { name: string; request: CurlRequest; args: string[] }[] = [
    {
      name: "single quotes in the body, a header and the URL survive the shell",
      request: {
        url: "http://example.test/it's?q='x'",
        method: "POST",
        headers: { "X-Quote": "it's 'quoted'" },
        body: "name='O'Brien' & echo $HOME `id` \"x\"",
      },
      args: [
        "-X",
        "POST",
        "http://example.test/it's?q='x'",
        "-H",
        "X-Quote: it's 'quoted'",
        "--data",
        "name='O'Brien' & echo $HOME `id` \"x\"",
        "--compressed",
      ],
    },
    {
      name: "a header repeated on the wire arrives joined and stays one header; a list value is joined",
      request: { url: "http://example.test/", headers: { Accept: "a/b, c/d", "X-List": ["1", "2", "3"] } },
      args: ["http://example.test/", "-H", "Accept: a/b, c/d", "-H", "X-List: 1, 2, 3", "--compressed"],
    },
    {
      name: "empty header values and names are left out, as are the headers curl writes itself",
      request: {
        url: "http://example.test/",
        headers: {
          "X-Empty": "",
          "": "no name",
          Host: "example.test",
          "content-length": "3",
          Connection: "keep-alive",
          "Proxy-Connection": "keep-alive",
          "Proxy-Authorization": "Basic eDp5",
          "X-Kept": "1",
        },
      },
      args: ["http://example.test/", "-H", "X-Kept: 1", "--compressed"],
    },
    {
      name: "non-ASCII header names and values",
      request: { url: "http://example.test/", headers: { "X-名前": "値 ünïcødé 😀" } },
      args: ["http://example.test/", "-H", "X-名前: 値 ünïcødé 😀", "--compressed"],
    },
    {
      name: "a body of bytes is read as UTF-8",
      request: { url: "http://example.test/", method: "PUT", body: new TextEncoder().encode("héllo 'w'") },
      args: ["-X", "PUT", "http://example.test/", "--data", "héllo 'w'", "--compressed"],
    },
    {
      name: "a binary body that is not UTF-8 becomes replacement characters, not an error",
      request: { url: "http://example.test/", method: "POST", body: [0xff, 0xfe, 0x41, 0x80] },
      args: ["-X", "POST", "http://example.test/", "--data", "\uFFFD\uFFFDA\uFFFD", "--compressed"],
    },
    {
      name: "an empty body (text, bytes or list) gives no --data",
      request: { url: "http://example.test/", method: "POST", body: new Uint8Array(0) },
      args: ["-X", "POST", "http://example.test/", "--compressed"],
    },
    {
      name: "a body starting with @ is sent as it is, not read from a file",
      request: { url: "http://example.test/", method: "POST", body: "@/etc/passwd" },
      args: ["-X", "POST", "http://example.test/", "--data-raw", "@/etc/passwd", "--compressed"],
    },
    {
      name: "an IPv6 host needs no globbing switch",
      request: { url: "http://[::1]:8080/path?x=1", proxy: PROXY },
      args: ["http://[::1]:8080/path?x=1", "--compressed", "--proxy", PROXY],
    },
    {
      name: "brackets and braces in the path or query switch curl's URL globbing off",
      request: { url: 'http://[::1]:8080/a?q={"a":1}&x[0]=1' },
      args: ["--globoff", 'http://[::1]:8080/a?q={"a":1}&x[0]=1', "--compressed"],
    },
    {
      name: "a URL without a scheme (a CONNECT target) is copied as it is",
      request: { url: "example.test:443", method: "CONNECT" },
      args: ["-X", "CONNECT", "example.test:443", "--compressed"],
    },
    {
      name: "a bracketed IPv6 target without a scheme turns globbing off, which curl reads the same",
      request: { url: "[::1]:443", method: "CONNECT" },
      args: ["-X", "CONNECT", "--globoff", "[::1]:443", "--compressed"],
    },
    {
      name: "user-info in the URL is kept inside the one quoted argument",
      request: { url: "http://us'er:p@ss w$rd@example.test:81/" },
      args: ["http://us'er:p@ss w$rd@example.test:81/", "--compressed"],
    },
    {
      name: "a method with shell characters is quoted",
      request: { url: "http://example.test/", method: "A|B&C'D" },
      args: ["-X", "A|B&C'D", "http://example.test/", "--compressed"],
    },
    {
      name: "a multi-line body keeps its line breaks",
      request: { url: "http://example.test/", method: "POST", body: "line 1\nline 2\r\n\tend" },
      args: ["-X", "POST", "http://example.test/", "--data", "line 1\nline 2\r\n\tend", "--compressed"],
    },
  ];

  test.each(shellCases)("$name", ({ request, args }) => {
    expect(shellArguments(generateCurlPretty(request))).toEqual(args);
  });

  test("a 10 KB URL is copied whole", () => {
    const url = `http://example.test/${"a".repeat(10 * 1024)}?q=${"b'".repeat(100)}`;
    const text = generateCurlPretty({ url, method: "GET", proxy: PROXY });
    expect(shellArguments(text)).toEqual([url, "--compressed", "--proxy", PROXY]);
  });

  test("the positional form passes its arguments through", () => {
    expect(generateCurlFromRequestPretty("http://example.test/", "DELETE", null, null, PROXY)).toBe(
      "curl \\\n  -X DELETE \\\n  'http://example.test/' \\\n  --compressed \\\n  --proxy 'http://127.0.0.1:8800'",
    );
  });

  test("headers that cannot be read fall back to the single-line form", () => {
    const headers = new Proxy(
      {},
      {
        ownKeys: () => {
          throw new Error("unreadable");
        },
      },
    );
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(generateCurlPretty({ url: "http://example.test/", method: "post", headers, proxy: PROXY })).toBe(
      "curl -X POST 'http://example.test/' --proxy 'http://127.0.0.1:8800'",
    );
    expect(error).toHaveBeenCalled();
    error.mockRestore();
  });
});

describe("shellQuote and bodyText", () => {
  test.each([
    ["", "''"],
    ["plain", "'plain'"],
    ["'", "''\\'''"],
    ["a'b", "'a'\\''b'"],
  ])("%j quotes as %s", (text, quoted) => {
    expect(shellQuote(text)).toBe(quoted);
  });

  test.each([
    [null, ""],
    ["text", "text"],
    [new Uint8Array([0x68, 0x69]), "hi"],
    [[0xe4, 0xbd, 0xa0], "你"],
    [[], ""],
  ])("%j reads as %j", (body, text) => {
    expect(bodyText(body)).toBe(text);
  });
});
