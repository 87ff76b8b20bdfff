import { describe, expect, test, vi } from "vitest";

import { translate } from "../../models/preferences/translations";
import { detectCommandInput, parseCurlCommand, parseHttpRaw, shellWords } from "./detect";
import type { PaletteInput } from "./detect";
import { normalizeText, queryTokens } from "./normalize";
import { createCommandRegistry, curlFromDetectedRequest } from "./registry";
import type { PaletteFilter, RegistryContext } from "./registry";
import { getRankedCommands, scoreCommand, scoreField } from "./scoring";

function context(overrides: Partial<RegistryContext> = {}): RegistryContext {
  return {
    sidebarVisible: true,
    detailPlacement: "bottom",
    resolvedTheme: "light",
    openSendRequest: vi.fn(),
    openImportRequest: vi.fn(),
    openTool: vi.fn(),
    openSettings: vi.fn(),
    setTheme: vi.fn(),
    openRootCaDownload: vi.fn(),
    openConnectApps: vi.fn(),
    openRules: vi.fn(),
    toggleSidebar: vi.fn(),
    toggleDetailPlacement: vi.fn(),
    runConnectApp: vi.fn(),
    ...overrides,
  };
}

const registry = createCommandRegistry(context());

function ranked(query: string, filter: PaletteFilter = "all", language = "en"): string[] {
  return getRankedCommands(registry, query, language, filter, detectCommandInput(query)).map(
    (entry) => entry.command.id,
  );
}

describe("normalizeText", () => {
  test.each([
    ["Café  Crème", "cafe creme"],
    ["ＦＵＬＬ　ｗｉｄｔｈ", "full width"],
    ["  curl -X POST 'https://a.test/x?y=1' ", "curl -x post https a test x y 1"],
    ["e\u0301le\u0300ve", "eleve"],
    ["Paramètres", "parametres"],
    ["设置 / Settings!", "设置 settings"],
    ["tab\tand\nnewline", "tab and newline"],
    ["", ""],
    ["%%%", ""],
  ])("%j -> %j", (text, normalized) => {
    expect(normalizeText(text)).toBe(normalized);
  });

  test.each([
    ["dns config", ["dns", "config"]],
    ["json-to-ts", ["json", "to", "ts"]],
    ["a/b\\c|d,e:f;g(h)[i]{j}<k>l@m~n!o#p$q%r^s&t*u+v=w?x\"y'z`", "abcdefghijklmnopqrstuvwxyz".split("")],
    ["  ---  ", []],
  ])("tokens of %j", (query, tokens) => {
    expect(queryTokens(query)).toEqual(tokens);
  });
});

describe("scoreField", () => {
  test.each([
    [["DNS Config"], "dns", 120],
    [["DNS Config"], "dns config", 120],
    [["Open DNS Config"], "dns config", 96],
    [["Config the DNS"], "dns config", 84],
    [["Config"], "dns config", 54],
    [["Config"], "dns config config", 60],
    [["dns x"], "dns dns config", 60],
    [["Other"], "dns config", 0],
    [["", "Other", "DNS"], "dns", 120],
    [["Other"], "", 0],
  ])("%j against %j scores %i", (texts, query, score) => {
    expect(scoreField(texts, queryTokens(query))).toBe(score);
  });
});

describe("detectCommandInput", () => {
  test.each<[string, PaletteInput["intent"]]>([
    ["curl https://a.test/x", "curl"],
    ["  curl -X POST -H 'A: b' https://a.test ", "curl"],
    ["GET /x HTTP/1.1\nHost: a.test\n\n", "http-raw"],
    ['{"a": 1}', "json"],
    ["[1, 2]", "json"],
    ['{"openapi": "3.0.0", "paths": {}}', "openapi-json"],
    ['{"swagger": true}', "openapi-json"],
    ['{"openapi": false, "paths": 0}', "json"],
    ["https://a.test/path?q=1", "url"],
    ["HTTPS://A.TEST/", "url"],
    ["https://a.test/\nhttps://b.test/", "plain-text"],
    ["http://", "plain-text"],
    ["{not json", "plain-text"],
    ["dns", "plain-text"],
    ["", "plain-text"],
    // A curl line that cannot be read falls through to the next readers.
    ["curl 'unterminated", "plain-text"],
    ["curl -X POST", "plain-text"],
  ])("%j is %s", (query, intent) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(detectCommandInput(query).intent).toBe(intent);
    warn.mockRestore();
  });

  test("a curl command gives its URL as written and the request it makes", () => {
    const input = detectCommandInput(
      `curl 'https://a.test/api?x=1' -H 'Content-Type: application/json' -H "X-Q: \\"q\\"" --data-raw '{"a":1}'`,
    );
    expect(input.url).toBe("https://a.test/api?x=1");
    expect(input.requestInitialData).toEqual({
      method: "POST",
      url: "https://a.test/api?x=1",
      headers: { "Content-Type": "application/json", "X-Q": '"q"' },
      body: '{"a":1}',
    });
  });

  test.each([
    ["curl -XPUT https://a.test", "PUT"],
    ["curl -I https://a.test", "HEAD"],
    ["curl -G -d a=1 https://a.test", "GET"],
    ["curl --request=delete https://a.test", "DELETE"],
    ["curl -d x https://a.test", "POST"],
  ])("method of %j is %s", (command, method) => {
    expect(parseCurlCommand(command).method).toBe(method);
  });

  test("shell words: quotes, escapes and continued lines", () => {
    expect(shellWords(`curl \\\n  'a b' "c \\"d\\"" $'e\\nf' g\\ h ''`)).toEqual([
      "curl",
      "a b",
      'c "d"',
      "e\nf",
      "g h",
      "",
    ]);
  });

  test("a raw request with a Host header becomes an https URL; continued headers join", () => {
    const raw = parseHttpRaw(
      "post /submit?a=1 HTTP/1.1\r\nHost: a.test\r\nX-Long: one\r\n  two\r\nbroken line\r\n\r\nbody text",
    );
    expect(raw).toEqual({
      method: "POST",
      target: "/submit?a=1",
      url: "https://a.test/submit?a=1",
      headers: { Host: "a.test", "X-Long": "one two" },
      body: "body text",
    });
    expect(parseHttpRaw("GET http://b.test/ HTTP/1.0").url).toBe("http://b.test/");
    expect(() => parseHttpRaw("HTTP/1.1")).toThrow("Invalid HTTP request line");
  });

  test("odd input never throws: 1,000 characters, combining marks, lone surrogates, NUL", () => {
    const long = "a\u0301".repeat(500);
    for (const query of [
      long,
      "x".repeat(1000),
      "HTTP/".repeat(200),
      "{".repeat(1000),
      "curl " + "'".repeat(999),
      "\ud800\u0000\uffff",
      "é".normalize("NFD").repeat(1000),
    ]) {
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      expect(() => getRankedCommands(registry, query, "en", "all", detectCommandInput(query))).not.toThrow();
      warn.mockRestore();
    }
    expect(queryTokens(long)).toEqual(["a".repeat(500)]);
  });
});

describe("getRankedCommands", () => {
  test("an empty query with the filter all lists every command in registry order", () => {
    expect(ranked("")).toEqual(registry.map((command) => command.id));
    expect(registry.map((command) => command.order)).toEqual(registry.map((_, index) => index + 1));
  });

  test("dns ranks dns-rules first", () => {
    expect(ranked("dns")[0]).toBe("dns-rules");
  });

  test("a pasted curl command with recommended lists only the commands that serve curl", () => {
    const query = "curl -X POST https://a.test/api -d x=1";
    expect(ranked(query, "recommended").sort()).toEqual(["send-request", "tool-code-snippet"]);
  });

  test("an OpenAPI document with recommended lists import-request first, then json preview", () => {
    expect(ranked('{"openapi": true, "paths": {}}', "recommended")).toEqual(["import-request", "tool-json-preview"]);
  });

  test("a URL serves send-request and the QR tool first", () => {
    expect(ranked("https://a.test/", "recommended")).toEqual(["send-request", "tool-qr-code"]);
    expect(ranked("https://a.test/", "all").slice(0, 2)).toEqual(["send-request", "tool-qr-code"]);
  });

  test("a Spanish alias counts only in Spanish", () => {
    expect(ranked("preferencias", "all", "es")[0]).toBe("settings");
    expect(ranked("preferencias", "all", "en")).not.toContain("settings");
    expect(ranked("préférences", "all", "fr")[0]).toBe("settings");
  });

  test.each([
    ["设置", "settings"],
    ["settings", "settings"],
    ["docker", "connect-app-docker"],
    ["android", "connect-app-android"],
    ["terminal existing", "connect-app-terminal-existing"],
    ["根证书", "root-cert-download"],
    ["bypass", "bypass-rules"],
    ["外部代理", "downstream-rules"],
  ])("%j finds %s first", (query, id) => {
    expect(ranked(query)[0]).toBe(id);
  });

  test("a category filter keeps only that category, and nothing matches gibberish", () => {
    const rules = ranked("", "rules");
    expect(rules).toEqual(["forward-rules", "bypass-rules", "dns-rules", "downstream-rules"]);
    expect(ranked("zzqqxx")).toEqual([]);
  });

  test("scores use the titles of every language, aliases of zh, en and the current one", () => {
    const settings = registry.find((command) => command.id === "settings")!;
    expect(scoreCommand(settings, "", "en")).toBe(1);
    expect(scoreCommand(settings, "open settings", "en")).toBe(120);
    expect(scoreCommand(settings, "打开设置", "fr")).toBe(120);
    expect(scoreCommand(settings, "首选项", "en")).toBe(112);
    expect(scoreCommand(settings, "configuración", "es")).toBe(112);
  });
});

describe("the registry", () => {
  test("a browser tab leaves out the entries only the program's window can run", () => {
    const ids = createCommandRegistry({ ...context(), nativeFront: false }).map((command) => command.id);
    expect(ids).not.toContain("connect-app-electron");
    expect(ids).toContain("connect-app-chrome");
    expect(ids).toHaveLength(registry.length - 1);
  });

  test("fixed commands, then one per connect-app entry", () => {
    expect(registry.map((command) => command.id)).toEqual([
      "send-request",
      "import-request",
      "tool-qr-code",
      "tool-code-snippet",
      "tool-diff-text",
      "tool-json-preview",
      "tool-json-to-ts",
      "settings",
      "theme-system",
      "theme-toggle-explicit",
      "root-cert-download",
      "connect-apps",
      "forward-rules",
      "bypass-rules",
      "dns-rules",
      "downstream-rules",
      "toggle-sidebar",
      "toggle-detail-placement",
      "connect-app-chrome",
      "connect-app-chrome-global",
      "connect-app-electron",
      "connect-app-docker",
      "connect-app-terminal-fresh",
      "connect-app-terminal-existing",
      "connect-app-android",
      "connect-app-ios",
      "connect-app-anything",
    ]);
    const docker = registry.find((command) => command.id === "connect-app-docker")!;
    expect(docker.aliases.en).toEqual(["docker", "Docker 容器"]);
    expect(docker.keywords).toEqual(["docker", "desktop", "容器接入"]);
    expect(translate("en", docker.titleKey)).toBe("Connect: Docker");
    expect(translate("en", registry.find((command) => command.id === "connect-app-ios")!.titleKey)).toBe(
      "Connect: iOS Manual Setup",
    );
  });

  test("every text key has an English text", () => {
    for (const command of registry) {
      for (const key of [
        command.titleKey,
        command.descriptionKey,
        `commandPalette.filters.${command.category}`,
        ...command.semanticTags.map((tag) => `commandPalette.tags.${tag}`),
      ]) {
        expect(translate("en", key), key).not.toBe(key);
      }
    }
  });

  test("the toggles name the action they will perform", () => {
    const title = (ctx: RegistryContext, id: string) =>
      translate("en", createCommandRegistry(ctx).find((command) => command.id === id)!.titleKey);
    expect(title(context({ resolvedTheme: "dark" }), "theme-toggle-explicit")).toBe("Switch to Light Theme");
    expect(title(context({ resolvedTheme: "light" }), "theme-toggle-explicit")).toBe("Switch to Dark Theme");
    expect(title(context({ sidebarVisible: true }), "toggle-sidebar")).toBe("Hide Sidebar");
    expect(title(context({ detailPlacement: "right" }), "toggle-detail-placement")).toBe("Detail Panel at Bottom");
    const ctx = context({ resolvedTheme: "dark" });
    createCommandRegistry(ctx)
      .find((command) => command.id === "theme-toggle-explicit")!
      .run(detectCommandInput(""));
    expect(ctx.setTheme).toHaveBeenCalledWith("light");
  });

  test("the tools get their payloads from the input", () => {
    const ctx = context();
    const commands = createCommandRegistry(ctx);
    const run = (id: string, query: string) =>
      commands.find((command) => command.id === id)!.run(detectCommandInput(query));
    run("tool-qr-code", "https://a.test/x");
    expect(ctx.openTool).toHaveBeenLastCalledWith("qr-code", { url: "https://a.test/x" });
    run("tool-code-snippet", "curl https://a.test");
    expect(ctx.openTool).toHaveBeenLastCalledWith("code-snippet", { curl: "curl https://a.test" });
    run("tool-code-snippet", "GET /p HTTP/1.1\nHost: a.test\nAccept-Encoding: gzip\n\n");
    expect(ctx.openTool).toHaveBeenLastCalledWith("code-snippet", {
      curl: `curl 'https://a.test/p' -X GET -H "Accept-Encoding: gzip" --compressed`,
    });
    run("tool-code-snippet", "words");
    expect(ctx.openTool).toHaveBeenLastCalledWith("code-snippet", { curl: "" });
    run("tool-diff-text", '{"a":1}');
    expect(ctx.openTool).toHaveBeenLastCalledWith("diff-text", {
      original: '{\n  "a": 1\n}',
      modified: "",
      language: "json",
    });
    run("tool-json-preview", "[1]");
    expect(ctx.openTool).toHaveBeenLastCalledWith("json-preview", { json: "[\n  1\n]" });
    run("tool-json-to-ts", '{"id": 12345678901234567890}');
    expect(ctx.openTool).toHaveBeenLastCalledWith("json-to-ts", { json: '{\n  "id": 12345678901234567890\n}' });
    // Opened by name, a tool starts with its own input, not the words that found it.
    for (const [id, tool, words] of [
      ["tool-diff-text", "diff-text", "plain words"],
      ["tool-json-preview", "json-preview", "json 预览"],
      ["tool-json-to-ts", "json-to-ts", "json to ts"],
      ["tool-json-preview", "json-preview", "curl https://a.test"],
    ]) {
      run(id, words);
      expect(ctx.openTool).toHaveBeenLastCalledWith(tool, {});
    }
    run("import-request", "  curl https://a.test  ");
    expect(ctx.openImportRequest).toHaveBeenLastCalledWith("curl https://a.test");
    run("import-request", "   ");
    expect(ctx.openImportRequest).toHaveBeenLastCalledWith(undefined);
    run("send-request", "curl -X PUT https://a.test -d 'x'");
    expect(ctx.openSendRequest).toHaveBeenLastCalledWith({
      method: "PUT",
      url: "https://a.test",
      headers: {},
      body: "x",
    });
    run("connect-app-android", "");
    expect(ctx.runConnectApp).toHaveBeenLastCalledWith("android");
  });

  test("a cURL built from a request quotes, escapes and leaves out hop headers", () => {
    expect(
      curlFromDetectedRequest({
        method: "post",
        url: "https://a.test/it's",
        headers: { Host: "a.test", "Content-Length": "3", "X-A": 'say "hi" \\', "X-Empty": "", Connection: "close" },
        body: "it's",
      }),
    ).toBe(`curl 'https://a.test/it'\\''s' -X POST -H "X-A: say \\"hi\\" \\\\" --data-binary 'it'\\''s'`);
    expect(curlFromDetectedRequest({ method: "PROPFIND", url: "https://a.test/" })).toBe("curl 'https://a.test/'");
  });
});
