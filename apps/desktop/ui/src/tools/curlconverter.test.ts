// @vitest-environment node
// The converter itself (its Node build here; the page loads the same
// generators with the WebAssembly parser).
import { describe, expect, test } from "vitest";

import { convertCurl, parseCurl } from "./curlconverter";
import { curlFromRequest, makeSnippet, SNIPPET_FAILED } from "./snippet";
import { SNIPPET_TARGETS } from "./snippetTargets";

const COMMAND =
  "curl -X POST 'http://127.0.0.1:8800/api/items?id=7' -H 'Content-Type: application/json' -H 'X-Trace: abc' --data '{\"name\":\"vantrel\"}'";

describe("every generated target", () => {
  test.each(SNIPPET_TARGETS.filter((target) => target.value !== "curl").map((target) => [target.label, target.value]))(
    "%s gives code naming the request's URL",
    async (_label, target) => {
      const code = await convertCurl(COMMAND, target);
      expect(code).toContain("127.0.0.1");
      expect(code.length).toBeGreaterThan(20);
    },
  );
});

test("HAR output is JSON", async () => {
  const output = await makeSnippet(COMMAND, "har");
  expect(output.kind).toBe("code");
  if (output.kind === "code") {
    expect(output.language).toBe("json");
    expect(JSON.parse(output.text)).toHaveProperty("log.entries");
  }
});

describe("commands the converter cannot read give the failure text", () => {
  test.each([
    ["unbalanced quotes", "curl 'http://127.0.0.1/a"],
    ["not a curl command", "wget http://127.0.0.1/"],
    ["no URL", "curl -H 'A: 1'"],
  ])("%s", async (_name, command) => {
    const output = await makeSnippet(command, "python");
    expect(output).toMatchObject({ kind: "error", text: SNIPPET_FAILED });
    expect(output.kind === "error" && output.detail).toBeTruthy();
  });
});

test("100 flags convert without trouble", async () => {
  const headers = Array.from({ length: 100 }, (_, i) => `-H 'X-H${i}: ${i}'`).join(" ");
  const code = await convertCurl(`curl http://127.0.0.1/ ${headers}`, "python");
  expect(code).toContain("X-H99");
});

test("the parsed request for the composer", async () => {
  const request = await parseCurl(COMMAND);
  expect(request.method).toBe("post");
  expect(request.raw_url).toBe("http://127.0.0.1:8800/api/items?id=7");
  expect(request.headers).toMatchObject({ "X-Trace": "abc" });
});

// Captured traffic is outside input: a header or body holding shell syntax
// must stay text in the code made from the session's cURL form.
test("a captured request with shell syntax converts to code that runs no command", async () => {
  const seed = curlFromRequest({
    url: "http://127.0.0.1:9/$(id)?a=`id`",
    method: "POST",
    headers: { "X-Evil": "$(touch /tmp/x) `id` ${HOME} 'q'" },
    body: "name=$(id)&v=`uname`",
  });
  for (const target of ["python", "node", "go", "php", "ruby"]) {
    const code = await convertCurl(seed, target);
    expect(code).not.toMatch(/subprocess|child_process|exec\.Command|shell_exec|`id`\.chomp|Open3/);
    expect(code).toContain("$(touch /tmp/x)");
  }
});

test.each([
  ["command substitution", "curl http://127.0.0.1/$(id)"],
  ["backquotes", "curl `id` http://127.0.0.1/"],
  ["a file reference", "curl -d @/etc/passwd http://127.0.0.1/"],
])("a pasted command with %s still converts (the page itself runs nothing)", async (_name, command) => {
  const output = await makeSnippet(command, "python");
  expect(output.kind).toBe("code");
});

describe("the converter's slips are mended", () => {
  test("PowerShell (RestMethod) calls Invoke-RestMethod", async () => {
    const code = await convertCurl(COMMAND, "powershell-restmethod");
    expect(code).toContain("Invoke-RestMethod");
    expect(code).not.toContain("Invoke-WebRequest");
    expect(await convertCurl(COMMAND, "powershell-webrequest")).toContain("Invoke-WebRequest");
  });

  test.each([
    ["a port", "http://127.0.0.1:8800/a", "  hostname: '127.0.0.1',\n  port: 8800,\n"],
    ["a bracketed IPv6 host", "https://[::1]:8443/a", "  hostname: '::1',\n  port: 8443,\n"],
    ["no port", "http://127.0.0.1/a", "  hostname: '127.0.0.1',\n  path: '/a',\n"],
  ])("Node.js (http) with %s names host and port apart", async (_name, url, expected) => {
    const code = await convertCurl(`curl '${url}' -H 'A: b'`, "node-http");
    expect(code).toContain(expected);
  });

  test("Node.js (fetch) uses the fetch Node has", async () => {
    const code = await convertCurl(COMMAND, "node");
    expect(code).not.toContain("node-fetch");
    expect(code.startsWith("fetch(")).toBe(true);
  });
});
