// @vitest-environment node
// Import readers, the cURL one with the converter's Node build.
import { describe, expect, test } from "vitest";

import {
  CURL_FORM_REFUSED,
  CURL_OK,
  detectImportKind,
  exampleFromSchema,
  FILE_TYPES_ONLY,
  importFileText,
  importText,
  NOT_OPENAPI,
  OPENAPI_EMPTY,
  parseOpenApi,
  parseRawRequest,
  RAW_OK,
  UNRECOGNISED,
  YAML_REFUSED,
} from "./importRequest";

async function imported(text: string) {
  const outcome = await importText(text);
  if (!outcome.ok) throw new Error(`import failed: ${outcome.error}`);
  return outcome;
}

async function refused(text: string): Promise<string> {
  const outcome = await importText(text);
  if (outcome.ok) throw new Error("import unexpectedly worked");
  return outcome.error;
}

describe("recognising the text", () => {
  test.each([
    ["curl -X POST http://a.test/", "curl"],
    ["  curl 'http://a.test/", "curl"],
    ["GET /x HTTP/1.1\nHost: a.test", "raw"],
    ['{"openapi":"3.0.0"}', "json"],
    ["[1, 2]", "json"],
    ["GET /x", null],
    ["{not json", null],
    ["hello", null],
  ])("%j is %s", (text, kind) => expect(detectImportKind(text)).toBe(kind));
});

describe("cURL", () => {
  test("method, URL, headers and JSON data", async () => {
    const outcome = await imported(
      `curl -X POST 'http://127.0.0.1:8800/api?id=7' -H 'Content-Type: application/json' -H 'X-A: it'\\''s' --data '{"a":1}'`,
    );
    expect(outcome.message).toBe(CURL_OK);
    expect(outcome.requests).toEqual([
      {
        method: "POST",
        url: "http://127.0.0.1:8800/api?id=7",
        headers: { "Content-Type": "application/json", "X-A": "it's" },
        body: '{"a":1}',
      },
    ]);
  });

  test("form data stays form-encoded, so the composer shows its fields", async () => {
    const outcome = await imported("curl http://a.test/ -d 'a=1&b=x%20y'");
    expect(outcome.requests[0]).toMatchObject({
      method: "POST",
      body: "a=1&b=x+y",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
    });
  });

  test("a hundred flags are read", async () => {
    const flags = Array.from({ length: 100 }, (_, i) => `-H 'X-H${i}: ${i}'`).join(" ");
    const outcome = await imported(`curl http://a.test/ ${flags}`);
    expect(Object.keys(outcome.requests[0].headers)).toHaveLength(100);
  });

  test.each([
    [
      "unbalanced quotes",
      "curl 'http://a.test/",
      /CURL 命令解析失败：Bash parsing error on line 1:\ncurl 'http:\/\/a.test\/\n\s+\^+/,
    ],
    [
      "command substitution",
      "curl http://a.test/$(whoami)",
      /命令替换无法导入\nfound command substitution expression\ncurl http:\/\/a.test\/\$\(whoami\)\n\s+\^{9}/,
    ],
    ["backquotes", 'curl http://a.test/ -H "X: `id`"', /命令替换无法导入\n[^]*\^{4}/],
    ["no URL", "curl -H 'A: 1'", /CURL 命令解析失败：no URL specified!/],
  ])("%s says where it fails", async (_name, command, error) => {
    expect(await refused(command)).toMatch(error);
  });

  test.each([
    ["-u with colons in the password", "-u 'user:pa:ss'", { Authorization: `Basic ${btoa("user:pa:ss")}` }],
    ["-u without a password", "-u 'user'", { Authorization: `Basic ${btoa("user:")}` }],
    ["-u beside an Authorization header", "-u a:b -H 'Authorization: Bearer t'", { Authorization: "Bearer t" }],
    ["--compressed", "--compressed", { "Accept-Encoding": "deflate, gzip, br" }],
    ["--compressed beside its header", "--compressed -H 'Accept-Encoding: gzip'", { "Accept-Encoding": "gzip" }],
    ["--oauth2-bearer", "--oauth2-bearer tok", { Authorization: "Bearer tok" }],
  ])("%s is carried into the headers", async (_name, options, headers) => {
    const outcome = await imported(`curl http://a.test/ ${options}`);
    expect(outcome.requests[0].headers).toEqual(headers);
    expect(outcome.warnings).toEqual([]);
  });

  test.each([
    ["--digest -u a:b", /未导入 digest 认证/],
    ["-k -L -m 5 -x http://127.0.0.1:1", /-k\/--insecure[^]*-x\/--proxy[^]*-L\/--location[^]*-m\/--max-time/],
  ])("%s is named in a warning", async (options, warning) => {
    const outcome = await imported(`curl http://a.test/ ${options}`);
    expect(outcome.warnings.join("\n")).toMatch(warning);
    expect(outcome.requests[0].headers).toEqual({});
  });

  test.each([
    ["a file part beside a text part", "-F 'f=@file' -F 'x=1'"],
    ["text parts only", "-F 'x=1'"],
    ["a part read from a file", "-F 'x=<file'"],
  ])("a multipart form (%s) is refused, never turned into another body", async (_name, options) => {
    expect(await refused(`curl http://a.test/ ${options}`)).toBe(CURL_FORM_REFUSED);
  });

  test("-X POST -d keeps curl's form Content-Type beside the text it sends", async () => {
    const outcome = await imported(`curl -X POST http://a.test/ -d '{"a":1}'`);
    expect(outcome.requests[0]).toMatchObject({
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: '{"a":1}',
    });
  });

  test("a body read from @file imports as its text, with the converter's warning", async () => {
    const outcome = await imported("curl http://a.test/ -d @file.json");
    expect(outcome.requests[0].body).toBe("@file.json");
    expect(outcome.warnings.join("\n")).toContain('"@file.json" means read the file "file.json"');
  });
});

describe("raw requests", () => {
  test("a Host header gives an https URL; continuation lines join; the last value wins", async () => {
    const outcome = await imported(
      'post /a?b=1 HTTP/1.1\r\nHost: a.test\r\nX-Long: one\r\n  two\r\nx-a: 1\r\nX-A: 2\r\nnot a header\r\n\r\n{"k":1}',
    );
    expect(outcome.message).toBe(RAW_OK);
    expect(outcome.requests[0]).toEqual({
      method: "POST",
      url: "https://a.test/a?b=1",
      headers: { Host: "a.test", "X-Long": "one two", "X-A": "2" },
      body: '{"k":1}',
    });
  });

  test.each([
    ["bare LF line ends", "GET /x HTTP/1.1\nHost: a.test\n\nbody", { url: "https://a.test/x", body: "body" }],
    ["no Host", "GET /x HTTP/1.1\nAccept: */*\n\n", { url: "/x", body: "" }],
    [
      "a body without a length",
      "PUT /x HTTP/1.1\nHost: a.test\n \nline 1\nline 2",
      { url: "https://a.test/x", body: "line 1\nline 2" },
    ],
    ["a proxy-form target", "GET http://b.test/y HTTP/1.1\nHost: b.test\n\n", { url: "http://b.test/y" }],
  ])("%s", (_name, text, expected) => {
    expect(parseRawRequest(text)).toMatchObject(expected);
  });

  test("a request line without a version says so", async () => {
    expect(await refused("GET /x\nHost: a.test")).toBe(
      `${UNRECOGNISED}（第 1 行不是 "<方法> <路径> HTTP/<版本>" 形式的请求行: GET /x）`,
    );
  });
});

describe("OpenAPI", () => {
  const document = {
    openapi: "3.0.0",
    servers: [{ url: "https://api.test/v1/" }],
    paths: {
      "/pets": {
        post: {
          summary: "Add a pet",
          parameters: [
            { in: "header", name: "X-Key", example: "k" },
            { in: "header", name: "X-Def", default: 5 },
            { in: "query", name: "q" },
          ],
          requestBody: {
            content: {
              "application/json": {
                schema: {
                  type: "object",
                  properties: {
                    name: { type: "string" },
                    tags: { type: "array", items: { type: "integer" } },
                    ok: { type: "boolean" },
                  },
                },
              },
            },
          },
        },
        get: { description: "List" },
      },
      "/text": { put: { requestBody: { content: { "text/plain": { example: "plain" } } } } },
    },
  };

  test("one request per operation, in method order, with headers and example bodies", () => {
    const requests = parseOpenApi(document);
    expect(requests.map((r) => `${r.method} ${r.url}`)).toEqual([
      "GET https://api.test/v1/pets",
      "POST https://api.test/v1/pets",
      "PUT https://api.test/v1/text",
    ]);
    expect(requests[1]).toMatchObject({
      summary: "Add a pet",
      headers: { "X-Key": "k", "X-Def": "5", "Content-Type": "application/json" },
      body: JSON.stringify({ name: "string", tags: [0], ok: false }, null, 2),
    });
    expect(requests[2].body).toBe("plain");
    expect(requests[0].description).toBe("List");
  });

  test("the message counts the requests; a file import likewise", async () => {
    expect((await imported(JSON.stringify(document))).message).toBe("导入了 3 个请求");
    expect(importFileText("api.json", JSON.stringify(document))).toMatchObject({
      ok: true,
      message: "成功导入 3 个请求",
    });
  });

  test.each([
    ["no servers", { openapi: "3.0.0", paths: { "/a": { get: {} } } }, "/a"],
    [
      "a $ref loop",
      {
        openapi: "3.0.0",
        paths: {
          "/a": {
            post: { requestBody: { content: { "application/json": { schema: { $ref: "#/components/schemas/A" } } } } },
          },
        },
        components: { schemas: { A: { $ref: "#/components/schemas/A" } } },
      },
      "/a",
    ],
  ])("%s imports", (_name, doc, url) => {
    expect(parseOpenApi(doc)[0].url).toBe(url);
  });

  test("5,000 paths import", () => {
    const paths: Record<string, unknown> = {};
    for (let i = 0; i < 5000; i++) paths[`/p${i}`] = { get: {} };
    expect(parseOpenApi({ swagger: "2.0", paths })).toHaveLength(5000);
  });

  test("a schema nested ten thousand deep is cut off instead of overflowing the stack", () => {
    let schema: Record<string, unknown> = { type: "string" };
    for (let i = 0; i < 10000; i++) schema = { type: "object", properties: { x: schema } };
    expect(() => exampleFromSchema(schema)).not.toThrow();
  });

  test.each([
    ["other JSON", '{"a":1}', NOT_OPENAPI],
    ["paths without a version", '{"paths":{}}', "Incorrect format: 无效的 OpenAPI 规范文件"],
    ["no operations", '{"openapi":"3.0.0","paths":{}}', OPENAPI_EMPTY],
    ["unrecognised text", "hello", UNRECOGNISED],
  ])("%s is refused", async (_name, text, error) => {
    expect(await refused(text)).toBe(error);
  });

  test.each([
    ["a.txt", FILE_TYPES_ONLY],
    ["a.yaml", YAML_REFUSED],
    ["a.YML", YAML_REFUSED],
  ])("the file %s is refused", (name, error) => {
    expect(importFileText(name, "{}")).toEqual({ ok: false, error });
  });

  test("a broken JSON file gives the parser's text", () => {
    const outcome = importFileText("a.json", "{");
    expect(outcome.ok).toBe(false);
    expect(!outcome.ok && outcome.error).toMatch(/JSON/);
  });
});
