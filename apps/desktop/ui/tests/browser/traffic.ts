// Real traffic for the browser tests: a local origin with a few answers, and
// requests sent to it through the program's proxy with curl.
import { execFile } from "node:child_process";
import { Agent, createServer, request } from "node:http";
import type { IncomingMessage, Server, ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { gzipSync } from "node:zlib";

export interface OriginRequest {
  method: string;
  // The request target as it came on the request line.
  url: string;
  headers: IncomingMessage["headers"];
  // Names and values as they came, in their order and case.
  rawHeaders: string[];
  body: Buffer;
}

type Handler = (request: OriginRequest, response: ServerResponse) => void;

// The origin answers:
//   /json            a small JSON document
//   /bytes?n=N       N bytes of 0..255 as application/octet-stream
//   /gzip            JSON compressed with gzip (content-encoding: gzip)
//   /status/N        an empty answer with status N
//   /size?n=N        N bytes of "a" as text/plain
//   anything else    200 "ok" as text/plain
// `route(path, handler)` adds or replaces one.
export class Origin {
  readonly requests: OriginRequest[] = [];
  private readonly routes = new Map<string, Handler>();
  private server: Server | null = null;
  port = 0;

  static async start(): Promise<Origin> {
    const origin = new Origin();
    origin.server = createServer((req, res) => {
      const chunks: Buffer[] = [];
      req.on("data", (chunk: Buffer) => chunks.push(chunk));
      req.on("end", () => {
        const request: OriginRequest = {
          method: req.method ?? "GET",
          url: req.url ?? "/",
          headers: req.headers,
          rawHeaders: req.rawHeaders,
          body: Buffer.concat(chunks),
        };
        origin.requests.push(request);
        origin.answer(request, res);
      });
    });
    await new Promise<void>((resolve) => origin.server?.listen(0, "127.0.0.1", resolve));
    origin.port = (origin.server.address() as AddressInfo).port;
    return origin;
  }

  url(path: string): string {
    return `http://127.0.0.1:${this.port}${path}`;
  }

  route(path: string, handler: Handler): void {
    this.routes.set(path, handler);
  }

  async stop(): Promise<void> {
    this.server?.closeAllConnections();
    await new Promise<void>((resolve) => (this.server ? this.server.close(() => resolve()) : resolve()));
  }

  private answer(request: OriginRequest, res: ServerResponse): void {
    const url = new URL(request.url, "http://origin");
    const custom = this.routes.get(url.pathname);
    if (custom) return custom(request, res);
    const n = Number(url.searchParams.get("n") ?? "0");
    if (url.pathname === "/json") {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ name: "vantrel", items: [1, 2, 3], nested: { ok: true } }));
    } else if (url.pathname === "/bytes") {
      res.writeHead(200, { "content-type": "application/octet-stream" });
      res.end(Buffer.from(Array.from({ length: n }, (_, i) => i % 256)));
    } else if (url.pathname === "/gzip") {
      res.writeHead(200, { "content-type": "application/json", "content-encoding": "gzip" });
      res.end(gzipSync(JSON.stringify({ compressed: true })));
    } else if (url.pathname.startsWith("/status/")) {
      res.writeHead(Number(url.pathname.slice("/status/".length)) || 500);
      res.end();
    } else if (url.pathname === "/size") {
      res.writeHead(200, { "content-type": "text/plain" });
      res.end("a".repeat(n));
    } else {
      res.writeHead(200, { "content-type": "text/plain" });
      res.end("ok");
    }
  }
}

export interface CurlResult {
  status: number;
  body: string;
}

// One request through the proxy on 127.0.0.1:`proxyPort`. `args` are extra
// curl arguments (-X, -H, --data ...).
export function curlThrough(proxyPort: number, url: string, args: string[] = []): Promise<CurlResult> {
  return new Promise((resolve, reject) => {
    execFile(
      "curl",
      ["-sS", "--noproxy", "", "-x", `http://127.0.0.1:${proxyPort}`, "-o", "-", "-w", "\n%{http_code}", ...args, url],
      { maxBuffer: 64 * 1024 * 1024, env: { PATH: process.env.PATH ?? "/usr/bin:/bin" } },
      (error, stdout, stderr) => {
        if (error) return reject(new Error(`curl ${url}: ${stderr || error.message}`));
        const cut = stdout.lastIndexOf("\n");
        resolve({ status: Number(stdout.slice(cut + 1)), body: stdout.slice(0, cut) });
      },
    );
  });
}

// One GET through the proxy on 127.0.0.1:`proxyPort`, giving curl's exit code
// (0 when answered; a port nothing listens on gives curl's own code) and the
// body, for the tests of where the proxy listens.
export function curlExitThrough(proxyPort: number, url: string): Promise<{ code: number; body: string }> {
  return new Promise((resolve) => {
    execFile(
      "curl",
      ["-s", "--max-time", "5", "-x", `http://127.0.0.1:${proxyPort}`, url],
      { env: { PATH: process.env.PATH } },
      (error, stdout) => resolve({ code: error ? Number((error as { code?: unknown }).code ?? 1) : 0, body: stdout }),
    );
  });
}

// `count` GETs of the origin's `path(i)` through the proxy on 127.0.0.1:`proxyPort`,
// `parallel` at a time on kept-alive connections; each must answer 200.
export async function burstThrough(
  proxyPort: number,
  origin: Origin,
  count: number,
  path: (i: number) => string,
  parallel = 48,
): Promise<void> {
  const agent = new Agent({ keepAlive: true, maxSockets: parallel });
  const one = (i: number) =>
    new Promise<void>((resolve, reject) => {
      const url = origin.url(path(i));
      const req = request(
        {
          host: "127.0.0.1",
          port: proxyPort,
          method: "GET",
          path: url,
          headers: { host: `127.0.0.1:${origin.port}` },
          agent,
        },
        (res) => {
          res.resume();
          res.on("end", () => (res.statusCode === 200 ? resolve() : reject(new Error(`${url}: ${res.statusCode}`))));
        },
      );
      req.on("error", reject);
      req.end();
    });
  let next = 0;
  const worker = async () => {
    while (next < count) await one(next++);
  };
  try {
    await Promise.all(Array.from({ length: parallel }, worker));
  } finally {
    agent.destroy();
  }
}

interface BypassStore {
  blacklistGroups?: { id?: string; enabled?: boolean }[];
  [key: string]: unknown;
}

// The first start's bypass list leaves local hosts unrecorded; the tests'
// origin is one, so its group is switched off.
export async function recordLoopback(vantrel: {
  ok<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
}): Promise<void> {
  const store = await vantrel.ok<BypassStore>("get_bypass_rules_store");
  for (const group of store.blacklistGroups ?? []) if (group.id === "system-local") group.enabled = false;
  await vantrel.ok("update_bypass_rules_store", { bypassStore: store });
}
