import { describe, expect, test } from "vitest";

import {
  INCONSISTENT_URLS,
  addAddresses,
  applyAddresses,
  matchToUrls,
  parseAddress,
  splitAddressInput,
} from "./addresses";

describe("request addresses", () => {
  test("the input splits at new lines, commas and semicolons of both widths, trimmed and de-duplicated", () => {
    expect(splitAddressInput(" a.test\nb.test, c.test，d.test;e.test；a.test ")).toEqual([
      "a.test",
      "b.test",
      "c.test",
      "d.test",
      "e.test",
    ]);
  });

  test.each([
    [
      "https://API.test:8443/v1/*?a=1&flag#x",
      {
        protocol: "https",
        host: "API.test",
        port: 8443,
        path: "/v1/*",
        query: { a: { type: "exact", value: "1" }, flag: { type: "exists", value: "" } },
      },
    ],
    ["HTTP://127.0.0.1/", { protocol: "http", host: "127.0.0.1", port: null, path: null, query: {} }],
    ["[::1]:9000/x", { protocol: null, host: "[::1]", port: 9000, path: "/x", query: {} }],
    [
      "a.test?x=%7Bid%7D",
      { protocol: null, host: "a.test", port: null, path: null, query: { x: { type: "template", value: "{id}" } } },
    ],
  ])("%s parses", (text, parsed) => expect(parseAddress(text)).toEqual(parsed));

  test.each([
    "ftp://a.test/",
    "a.test:0",
    "a.test:70000",
    "a .test",
    "-a.test",
    "a..test",
    "256.1.1.1",
    "a.test?=1",
    "a.test:8x",
  ])("%s is refused", (text) => {
    expect(parseAddress(text)).toBeNull();
  });

  test("invalid candidates are dropped and reported; none valid says so", () => {
    expect(addAddresses([], "a.test, ftp://b.test", null)).toEqual({
      urls: ["a.test"],
      error: "已过滤 1 个无效请求地址：ftp://b.test",
    });
    expect(addAddresses([], "ftp://b.test; c .test", null).error).toBe(
      "未添加任何请求地址，已过滤 2 个无效请求地址：ftp://b.test、c .test",
    );
    expect(addAddresses([], "  ", null).error).toBe("请输入请求地址");
    expect(addAddresses(["a.test"], "b.test, c.test", 0).error).toBe("编辑时一次只能保存一个请求地址");
    expect(addAddresses(["a.test", "b.test"], "c.test", 0).urls).toEqual(["c.test", "b.test"]);
  });

  test.each([
    ["paths", ["https://a.test/x", "https://b.test/y"]],
    ["protocols", ["http://a.test/x", "https://b.test/x"]],
    ["ports", ["a.test:8080/x", "b.test:8081/x"]],
    ["queries", ["a.test/x?q=1", "b.test/x?q=2"]],
  ])("addresses that differ in their %s are refused", (_, urls) => {
    expect(applyAddresses({}, urls)).toEqual({ error: INCONSISTENT_URLS });
  });

  test("one match from the list; other keys stay; the URLs show it back", () => {
    const result = applyAddresses(
      { method: { type: "single", value: "GET" }, port: { type: "range", value: [1, 2] } },
      ["https://a.test/v1?b=2&a", "https://*.b.test/v1?a&b=2"],
    );
    expect(result).toEqual({
      match: {
        method: { type: "single", value: "GET" },
        port: { type: "range", value: [1, 2] },
        domains: [
          { type: "exact", value: "a.test" },
          { type: "wildcard", value: "*.b.test" },
        ],
        originProtocol: "https",
        path: { type: "exact", value: "/v1" },
        query: { a: { type: "exists", value: "" }, b: { type: "exact", value: "2" } },
      },
    });
    if (!("match" in result)) throw new Error("no match");
    expect(matchToUrls(result.match)).toEqual({
      urls: ["https://a.test/v1?a&b=2", "https://*.b.test/v1?a&b=2"],
      hidden: ["端口范围/列表"],
    });
  });

  test("removing the last address clears hosts, protocol, path, a single port and the plain query entries", () => {
    const match = {
      domains: [{ type: "exact" as const, value: "a.test" }],
      originProtocol: "https" as const,
      port: { type: "single" as const, value: 8443 },
      path: { type: "exact" as const, value: "/x" },
      query: { a: { type: "exact" as const, value: "1" }, r: { type: "regex" as const, value: "^z" } },
      method: { type: "single" as const, value: "POST" },
    };
    expect(applyAddresses(match, [])).toEqual({
      match: { query: { r: { type: "regex", value: "^z" } }, method: { type: "single", value: "POST" } },
    });
  });
});
