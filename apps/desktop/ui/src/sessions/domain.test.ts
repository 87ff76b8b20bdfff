import { describe, expect, test } from "vitest";

import { normalizeDomain, parseHostPort, splitUrl, urlDomain } from "./domain";

describe("normalizeDomain", () => {
  test.each([
    ["[::1]:8080", "::1"],
    ["[::1]", "::1"],
    ["  [2001:db8::1]:443 ", "2001:db8::1"],
    ["example.test:443", "example.test"],
    ["example.test", "example.test"],
    ["host:abc", "host:abc"],
    ["127.0.0.1:8080", "127.0.0.1"],
    // A bare IPv6 address is not a host with a port.
    ["::1", "::1"],
    ["2001:db8::8080", "2001:db8::8080"],
    ["[::1]junk", "[::1]junk"],
    ["", ""],
    ["  spaced.test  ", "spaced.test"],
  ])("%j -> %j", (input, expected) => {
    expect(normalizeDomain(input)).toBe(expected);
  });

  test("absent values give the empty text", () => {
    expect(normalizeDomain(null)).toBe("");
    expect(normalizeDomain(undefined)).toBe("");
  });
});

describe("parseHostPort", () => {
  test.each([
    ["127.0.0.1:5000", "127.0.0.1", 5000],
    ["[::1]:5000", "::1", 5000],
    ["[::1]", "::1", null],
    ["localhost", "localhost", null],
    ["::1", "::1", null],
    ["host:port", "host:port", null],
    ["", "", null],
  ])("%j", (input, host, port) => {
    expect(parseHostPort(input)).toEqual({ host, port });
  });
});

describe("splitUrl", () => {
  test.each([
    [
      "http://example.test/a/b?x=1#frag",
      { scheme: "http", host: "example.test", port: "", pathname: "/a/b", search: "?x=1" },
    ],
    ["https://Example.TEST:8443", { scheme: "https", host: "example.test", port: "8443", pathname: "/", search: "" }],
    ["http://[::1]:8080/p", { scheme: "http", host: "[::1]", port: "8080", pathname: "/p", search: "" }],
    ["http://[2001:db8::1]/", { scheme: "http", host: "[2001:db8::1]", port: "", pathname: "/", search: "" }],
    [
      "http://user:p%40ss@host.test:81/x",
      { scheme: "http", host: "host.test", port: "81", pathname: "/x", search: "" },
    ],
    ["http://user@name@host.test/", { scheme: "http", host: "host.test", port: "", pathname: "/", search: "" }],
    ["http://host.test?q", { scheme: "http", host: "host.test", port: "", pathname: "/", search: "?q" }],
    ["http://exa mple.test/a b", { scheme: "http", host: "exa mple.test", port: "", pathname: "/a b", search: "" }],
  ])("%s", (url, parts) => {
    expect(splitUrl(url)).toEqual(parts);
  });

  test.each(["example.test:443", "/relative", "", "ftp://host/", "javascript:alert(1)", "://x"])(
    "%j gives no parts",
    (url) => {
      expect(splitUrl(url)).toBeNull();
      expect(urlDomain(url)).toBe("");
    },
  );

  test("a 10 KB URL keeps its path and query whole", () => {
    const query = "?q=" + "a".repeat(10 * 1024);
    const parts = splitUrl(`http://long.test/path${query}`);
    expect(parts?.host).toBe("long.test");
    expect(parts?.pathname).toBe("/path");
    expect(parts?.search.length).toBe(query.length);
  });

  test("the domain of an IPv6 URL has no brackets", () => {
    expect(urlDomain("http://[::1]:8080/")).toBe("::1");
  });
});
