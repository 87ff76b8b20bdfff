// What the palette's input is: a cURL command, a raw HTTP request, an OpenAPI
// document, other JSON, a URL or plain text, with the request it describes.
// Every reader that fails hands the text on to the next; nothing here throws.

export type CommandIntent = "curl" | "http-raw" | "openapi-json" | "json" | "url" | "plain-text";

export interface RequestInitialData {
  method?: string;
  url?: string;
  headers?: Record<string, string>;
  body?: string;
}

export interface ParsedCurl {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string | null;
}

export interface ParsedHttpRaw {
  method: string;
  target: string;
  url: string;
  headers: Record<string, string>;
  body: string;
}

export interface PaletteInput {
  rawInput: string;
  intent: CommandIntent;
  url?: string;
  curl?: string;
  json?: unknown;
  httpRaw?: ParsedHttpRaw;
  requestInitialData?: RequestInitialData;
}

// ---- cURL ---------------------------------------------------------------------

class CurlSyntaxError extends Error {}

// The command line's words as a POSIX shell reads them: single quotes, double
// quotes with their escapes, $'...' with C escapes, backslashes, and
// backslash-newline continuations.
export function shellWords(text: string): string[] {
  const words: string[] = [];
  let word = "";
  let inWord = false;
  let i = 0;
  const n = text.length;
  while (i < n) {
    const c = text[i];
    if (c === "\\") {
      const next = text[i + 1];
      if (next === undefined) throw new CurlSyntaxError("trailing backslash");
      if (next === "\n") {
        i += 2;
        continue;
      }
      if (next === "\r" && text[i + 2] === "\n") {
        i += 3;
        continue;
      }
      word += next;
      inWord = true;
      i += 2;
      continue;
    }
    if (c === "'") {
      const end = text.indexOf("'", i + 1);
      if (end < 0) throw new CurlSyntaxError("unterminated single quote");
      word += text.slice(i + 1, end);
      inWord = true;
      i = end + 1;
      continue;
    }
    if (c === "$" && text[i + 1] === "'") {
      i += 2;
      inWord = true;
      for (;;) {
        if (i >= n) throw new CurlSyntaxError("unterminated $' quote");
        const d = text[i];
        if (d === "'") {
          i += 1;
          break;
        }
        if (d === "\\" && i + 1 < n) {
          const e = text[i + 1];
          const escapes: Record<string, string> = {
            n: "\n",
            t: "\t",
            r: "\r",
            "\\": "\\",
            "'": "'",
            '"': '"',
            "0": "\0",
          };
          word += escapes[e] ?? e;
          i += 2;
          continue;
        }
        word += d;
        i += 1;
      }
      continue;
    }
    if (c === '"') {
      i += 1;
      inWord = true;
      for (;;) {
        if (i >= n) throw new CurlSyntaxError("unterminated double quote");
        const d = text[i];
        if (d === '"') {
          i += 1;
          break;
        }
        if (d === "\\" && i + 1 < n && '"\\$`\n'.includes(text[i + 1])) {
          if (text[i + 1] !== "\n") word += text[i + 1];
          i += 2;
          continue;
        }
        word += d;
        i += 1;
      }
      continue;
    }
    if (c === " " || c === "\t" || c === "\n" || c === "\r") {
      if (inWord) words.push(word);
      word = "";
      inWord = false;
      i += 1;
      continue;
    }
    word += c;
    inWord = true;
    i += 1;
  }
  if (inWord) words.push(word);
  return words;
}

// Options of curl that take a value but do not shape the request.
const VALUE_OPTIONS = new Set([
  "-o",
  "--output",
  "-x",
  "--proxy",
  "-m",
  "--max-time",
  "--connect-timeout",
  "-w",
  "--write-out",
  "-u",
  "--user",
  "--cacert",
  "--capath",
  "-E",
  "--cert",
  "--key",
  "-K",
  "--config",
  "--resolve",
  "--retry",
  "--retry-delay",
  "--retry-max-time",
  "-U",
  "--proxy-user",
  "-c",
  "--cookie-jar",
  "-T",
  "--upload-file",
  "--limit-rate",
  "-r",
  "--range",
  "--interface",
  "--max-filesize",
  "--connect-to",
  "-D",
  "--dump-header",
  "--ciphers",
  "--tls-max",
  "--unix-socket",
  "--abstract-unix-socket",
  "-y",
  "--speed-time",
  "-Y",
  "--speed-limit",
  "--max-redirs",
  "--noproxy",
  "--oauth2-bearer",
  "--aws-sigv4",
  "--trace",
  "--trace-ascii",
  "--stderr",
  "-C",
  "--continue-at",
  "--expect100-timeout",
  "--happy-eyeballs-timeout-ms",
  "--local-port",
  "--dns-servers",
  "--proxy-header",
]);
const DATA_OPTIONS = new Set(["-d", "--data", "--data-raw", "--data-binary", "--data-ascii", "--data-urlencode"]);

function addHeader(headers: Record<string, string>, line: string): void {
  const colon = line.indexOf(":");
  if (colon <= 0) return;
  const name = line.slice(0, colon).trim();
  const value = line.slice(colon + 1).trim();
  if (name !== "") headers[name] = value;
}

// A cURL command line read into its request. Throws when it has no URL or
// cannot be read as shell words.
export function parseCurlCommand(command: string): ParsedCurl {
  const words = shellWords(command.trim());
  if (words[0] !== "curl") throw new CurlSyntaxError("not a curl command");
  let url: string | null = null;
  let method: string | null = null;
  const headers: Record<string, string> = {};
  const data: string[] = [];
  let head = false;
  let get = false;
  let json = false;
  for (let i = 1; i < words.length; i++) {
    let word = words[i];
    let inline: string | null = null;
    if (word.startsWith("--") && word.includes("=")) {
      inline = word.slice(word.indexOf("=") + 1);
      word = word.slice(0, word.indexOf("="));
    }
    const value = (): string => {
      if (inline !== null) return inline;
      const next = words[i + 1];
      if (next === undefined) throw new CurlSyntaxError(`${word} needs a value`);
      i += 1;
      return next;
    };
    // Short options may carry their value glued on: -XPOST, -H'a: b'.
    if (/^-[A-Za-z]./.test(word) && !word.startsWith("--")) {
      const flag = word.slice(0, 2);
      if (["-X", "-H", "-d", "-b", "-A", "-e", "-o", "-x", "-m", "-u", "-F", "-w"].includes(flag)) {
        inline = word.slice(2);
        word = flag;
      }
    }
    switch (word) {
      case "-X":
      case "--request":
        method = value().toUpperCase();
        break;
      case "-H":
      case "--header":
        addHeader(headers, value());
        break;
      case "-A":
      case "--user-agent":
        headers["User-Agent"] = value();
        break;
      case "-e":
      case "--referer":
        headers.Referer = value();
        break;
      case "-b":
      case "--cookie":
        headers.Cookie = value();
        break;
      case "--json":
        json = true;
        data.push(value());
        break;
      case "-F":
      case "--form":
        data.push(value());
        break;
      case "--url":
        url = value();
        break;
      case "-I":
      case "--head":
        head = true;
        break;
      case "-G":
      case "--get":
        get = true;
        break;
      default:
        if (DATA_OPTIONS.has(word)) data.push(value());
        else if (VALUE_OPTIONS.has(word)) value();
        else if (!word.startsWith("-") && url === null) url = word;
    }
  }
  if (url === null || url.trim() === "") throw new CurlSyntaxError("no URL");
  if (json) {
    headers["Content-Type"] ??= "application/json";
    headers.Accept ??= "application/json";
  }
  const body = data.length > 0 && !get ? data.join("&") : null;
  const chosen = method ?? (head ? "HEAD" : body !== null ? "POST" : "GET");
  return { url, method: chosen, headers, body };
}

// ---- Raw HTTP -----------------------------------------------------------------

class RawRequestError extends Error {}

// A request as written on the wire: request line, header lines, a blank line
// and the body. The URL is https:// + Host + target when a Host is given.
export function parseHttpRaw(text: string): ParsedHttpRaw {
  const split = /\r?\n[ \t]*\r?\n/.exec(text);
  const headPart = split ? text.slice(0, split.index) : text;
  const body = split ? text.slice(split.index + split[0].length) : "";
  const lines = headPart.split(/\r?\n/);
  const first = lines.findIndex((line) => line.trim() !== "");
  if (first < 0) throw new RawRequestError("Invalid HTTP request: missing request line");
  const requestLine = lines[first].trim();
  const parts = requestLine.split(/\s+/);
  if (parts.length < 2) throw new RawRequestError("Invalid HTTP request line");
  const method = parts[0].toUpperCase();
  const rest = parts.slice(1);
  const version = rest.findIndex((part) => /^HTTP\/\d\.\d$/.test(part));
  const target = (version >= 0 ? rest.slice(0, version) : rest).join(" ") || "/";
  const headers: Record<string, string> = {};
  let last: string | null = null;
  for (const line of lines.slice(first + 1)) {
    if ((line.startsWith(" ") || line.startsWith("\t")) && last !== null) {
      headers[last] = `${headers[last]} ${line.trim()}`;
      continue;
    }
    const colon = line.indexOf(":");
    if (colon < 0) continue;
    const name = line.slice(0, colon).trim();
    if (name === "") continue;
    headers[name] = line.slice(colon + 1).trim();
    last = name;
  }
  const host = headers.host ?? headers.Host;
  const url = host ? `https://${host}${target}` : target;
  return { method, target, url, headers, body };
}

// ---- Detection ------------------------------------------------------------------

function isOpenApi(value: unknown): boolean {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  return Boolean(record.openapi) || Boolean(record.swagger) || Boolean(record.paths);
}

export function detectCommandInput(query: string): PaletteInput {
  const rawInput = query;
  const trimmed = query.trim();

  if (trimmed.startsWith("curl ")) {
    try {
      const parsed = parseCurlCommand(trimmed);
      const request: RequestInitialData = { method: parsed.method, url: parsed.url, headers: parsed.headers };
      if (parsed.body !== null) request.body = parsed.body;
      return { rawInput, intent: "curl", url: parsed.url, curl: trimmed, requestInitialData: request };
    } catch (error) {
      console.warn("识别 cURL 失败", error);
    }
  }

  if (query.includes("HTTP/")) {
    try {
      const parsed = parseHttpRaw(query);
      return {
        rawInput,
        intent: "http-raw",
        url: parsed.url,
        httpRaw: parsed,
        requestInitialData: { method: parsed.method, url: parsed.url, headers: parsed.headers, body: parsed.body },
      };
    } catch (error) {
      console.warn("识别 HTTP Raw 失败", error);
    }
  }

  if (trimmed.startsWith("{") || trimmed.startsWith("[")) {
    try {
      const json: unknown = JSON.parse(trimmed);
      return { rawInput, intent: isOpenApi(json) ? "openapi-json" : "json", json };
    } catch {
      // Not JSON: the next reader.
    }
  }

  if (/^https?:\/\//i.test(trimmed) && !/[\r\n]/.test(trimmed)) {
    try {
      const url = new URL(trimmed).href;
      return { rawInput, intent: "url", url, requestInitialData: { url } };
    } catch {
      // Not a URL after all.
    }
  }

  return { rawInput, intent: "plain-text" };
}

export function hasIntent(input: PaletteInput): boolean {
  return input.intent !== "plain-text";
}
