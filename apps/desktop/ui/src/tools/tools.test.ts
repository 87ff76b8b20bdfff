import { execFileSync } from "node:child_process";

import { describe, expect, test } from "vitest";

import { swapSides } from "./diff";
import { DEFAULT_JSON_TS_INPUT, formatJson, jsonToTypeScript, previewJson } from "./jsonTools";
import { QR_SIZE, qrImage } from "./qr";
import { curlFromRequest, makeSnippet, SNIPPET_EMPTY, SNIPPET_FAILED } from "./snippet";
import { SNIPPET_TARGETS, snippetHighlight } from "./snippetTargets";
import { readToolInitial, toolPayload } from "./tools";

describe("the tool windows' initial payload", () => {
  test.each([
    [
      "a JSON text for the tool",
      JSON.stringify({ toolId: "diff-text", payload: { original: "a", modified: "b", language: "json" } }),
      { original: "a", modified: "b", language: "json" },
    ],
    ["an object for the tool", { toolId: "diff-text", payload: { original: "x" } }, { original: "x" }],
    ["another tool's payload", JSON.stringify({ toolId: "qr-code", payload: { url: "http://a" } }), null],
    ["no payload (the tray's open-tool-window)", { toolId: "diff-text" }, null],
    ["a text that is not JSON", "{not json", null],
    ["nothing", null, null],
    [
      "keys of other tools and non-text values dropped",
      { toolId: "diff-text", payload: { original: 5, url: "u", modified: "m" } },
      { modified: "m" },
    ],
  ])("%s", (_name, raw, expected) => {
    expect(readToolInitial(raw, "diff-text")).toEqual(expected);
  });

  test("a payload that is not an object gives the tool an empty input", () => {
    expect(toolPayload("json-preview", "text")).toEqual({});
    expect(toolPayload("json-preview", ["json"])).toEqual({});
  });
});

describe("the snippet targets", () => {
  test("48 distinct targets, cURL first", () => {
    expect(SNIPPET_TARGETS).toHaveLength(48);
    expect(new Set(SNIPPET_TARGETS.map((target) => target.value)).size).toBe(48);
    expect(SNIPPET_TARGETS[0]).toEqual({ value: "curl", label: "cURL" });
    expect(SNIPPET_TARGETS.at(-1)).toEqual({ value: "powershell-webrequest", label: "PowerShell (WebRequest)" });
  });

  test.each([
    ["curl", "http"],
    ["http", "http"],
    ["json", "json"],
    ["har", "json"],
    ["javascript", "javascript"],
    ["javascript-xhr", "javascript"],
    ["node-axios", "javascript"],
    ["python", "plaintext"],
    ["httpie", "plaintext"],
    ["powershell-restmethod", "plaintext"],
  ])("%s is highlighted as %s", (target, language) => {
    expect(snippetHighlight(target)).toBe(language);
  });
});

describe("making a snippet", () => {
  const convert = async (curl: string, target: string) => `${target}: ${curl}`;
  test("blank input asks for a cURL command", async () => {
    expect(await makeSnippet("  \n", "python", convert)).toEqual({ kind: "empty", text: SNIPPET_EMPTY });
  });
  test("the cURL target shows the input unchanged, without the converter", async () => {
    const never = async () => {
      throw new Error("not called");
    };
    expect(await makeSnippet("curl  'http://a'\n", "curl", never)).toEqual({
      kind: "code",
      text: "curl  'http://a'\n",
      language: "http",
    });
  });
  test("other targets come from the converter, with the target's highlighting", async () => {
    expect(await makeSnippet("curl http://a", "har", convert)).toEqual({
      kind: "code",
      text: "har: curl http://a",
      language: "json",
    });
  });
  test("a command the converter refuses gives the failure text", async () => {
    const refuse = async () => {
      throw new Error("Unmatched quote");
    };
    expect(await makeSnippet("curl 'http://a", "go", refuse)).toEqual({
      kind: "error",
      text: SNIPPET_FAILED,
      detail: "Unmatched quote",
    });
  });
});

// The arguments a POSIX shell hands to curl for the command.
function shellArguments(command: string): string[] {
  const script = `curl() { for a in "$@"; do printf '%s\\0' "$a"; done; }\n${command}`;
  return execFileSync("sh", ["-c", script], { encoding: "utf8" }).split("\0").slice(0, -1);
}

describe("a captured request as cURL", () => {
  test("survives a POSIX shell: quotes, headers left out by name in any case, list values joined", () => {
    const command = curlFromRequest({
      url: "http://127.0.0.1:9/a?q='x'",
      method: "post",
      headers: {
        Host: "h",
        "Content-Length": "3",
        CONNECTION: "keep-alive",
        "Proxy-Authorization": "Basic x",
        "Proxy-Connection": "x",
        "X-Trace": "it's",
        Accept: ["a", "b"] as unknown as string,
      },
      body: "{'a': 1}",
    });
    expect(shellArguments(command)).toEqual([
      "http://127.0.0.1:9/a?q='x'",
      "-X",
      "POST",
      "-H",
      "X-Trace: it's",
      "-H",
      "Accept: a, b",
      "--data-raw",
      "{'a': 1}",
    ]);
  });

  test("GET without method, headers or body is the URL alone; a byte body is read as UTF-8", () => {
    expect(curlFromRequest({ url: "http://a/" })).toBe("curl 'http://a/'");
    const bytes = Array.from(new TextEncoder().encode("名前=1"));
    expect(shellArguments(curlFromRequest({ url: "http://a/", method: "PUT", body: bytes }))).toEqual([
      "http://a/",
      "-X",
      "PUT",
      "--data-raw",
      "名前=1",
    ]);
  });

  test("a request that cannot be read whole gives its method and URL", () => {
    const headers = new Proxy(
      {},
      {
        ownKeys: () => {
          throw new Error("unreadable");
        },
      },
    );
    expect(curlFromRequest({ url: "http://a/", method: "delete", headers })).toBe("curl -X DELETE 'http://a/'");
  });
});

describe("the JSON tools", () => {
  test.each([
    ["empty input, empty output", "", { ok: true, formatted: "" }],
    [
      "re-indented by two spaces",
      '{"a":[1,{"b":null}]}',
      { ok: true, formatted: '{\n  "a": [\n    1,\n    {\n      "b": null\n    }\n  ]\n}' },
    ],
    ["a scalar", " 42 ", { ok: true, formatted: "42" }],
  ])("preview: %s", (_name, input, expected) => {
    expect(previewJson(input)).toEqual(expected);
  });

  test.each(['{"a":', "{'a': 1}", "[1,]", "undefined"])("preview of %j reports the parser's message", (input) => {
    const preview = previewJson(input);
    expect(preview.ok).toBe(false);
    if (!preview.ok) expect(preview.message).not.toBe("");
  });

  test("the starting input gives the root interface", () => {
    expect(DEFAULT_JSON_TS_INPUT).toBe('{\n  "name": "vantrel",\n  "version": "1.0.0"\n}');
    expect(jsonToTypeScript(DEFAULT_JSON_TS_INPUT)).toEqual({
      ok: true,
      code: "interface RootObject {\n  name: string;\n  version: string;\n}",
    });
  });

  test("nested objects give several interfaces separated by a blank line", () => {
    const result = jsonToTypeScript('{"user":{"id":1},"tags":["a"]}');
    expect(result.ok && result.code.split("\n\n")).toEqual([
      "interface RootObject {\n  user: User;\n  tags: string[];\n}",
      "interface User {\n  id: number;\n}",
    ]);
  });

  test.each([
    ["JSON that does not parse", '{"a": }', /^JSON 解析失败: /],
    ["a scalar the generator cannot type", "5", /Only \(Object\)/],
    ["a list of scalars", "[1, 2]", /Only \(Object\)/],
  ])("%s is an error text", (_name, input, pattern) => {
    const result = jsonToTypeScript(input);
    expect(result.ok).toBe(false);
    if (!result.ok) expect(result.message).toMatch(pattern);
  });

  test("format re-indents, or says why not", () => {
    expect(formatJson('{"a":1}')).toEqual({ ok: true, text: '{\n  "a": 1\n}' });
    expect(formatJson("{").ok).toBe(false);
  });
});

describe("the QR image", () => {
  test("a URL gives a 220 px PNG", async () => {
    const image = await qrImage("http://127.0.0.1:8800/ssl");
    expect(image.kind).toBe("image");
    if (image.kind !== "image") return;
    expect(image.dataUrl).toMatch(/^data:image\/png;base64,/);
    const png = Buffer.from(image.dataUrl.split(",")[1], "base64");
    expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([QR_SIZE, QR_SIZE]);
  });
  test.each([
    ["an empty URL", "", "empty"],
    ["blanks only", "   ", "empty"],
    ["more than a QR code holds", "x".repeat(4000), "error"],
    ["a pasted megabyte", "x".repeat(1 << 20), "error"],
  ])("%s", async (_name, url, kind) => {
    expect((await qrImage(url)).kind).toBe(kind);
  });
});

test("swapping the diff's sides twice restores them", () => {
  const sides = { original: "left", modified: "right" };
  expect(swapSides(sides)).toEqual({ original: "right", modified: "left" });
  expect(swapSides(swapSides(sides))).toEqual(sides);
});
