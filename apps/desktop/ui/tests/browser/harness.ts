// Browser tests run the real program: `vantrel --headless` with a scratch home
// of its own, and Debian's Chromium driven by playwright-core, on loopback only.
import { spawn } from "node:child_process";
import type { ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync, chmodSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";
import type { Browser, BrowserContext, ConsoleMessage, Page } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../../../../..");

export const VANTREL_BINARY = process.env.VANTREL_BINARY ?? join(repo, "build/apps/desktop/vantrel");

// The sanitizers' settings (`scripts/test --asan` sets them) reach the program.
const SANITIZER_ENV = ["ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"] as const;
const SANITIZED = SANITIZER_ENV.some((name) => process.env[name] !== undefined);
// How long a program told to stop has before it is killed; a sanitized build
// checks its memory for leaks on the way out, which takes a while.
const STOP_GRACE_MS = SANITIZED ? 60000 : 10000;
// The first line of a report by AddressSanitizer, LeakSanitizer or
// UndefinedBehaviorSanitizer.
const SANITIZER_REPORT = /^==\d+==ERROR: \w+Sanitizer|^.*: runtime error: |^SUMMARY: \w+Sanitizer/m;

// How a program ended.
interface Ended {
  code: number | null;
  signal: NodeJS.Signals | null;
}

// What was wrong with how a program ended, or null: it was killed for not
// exiting in time, exited with a code other than 0 or by a signal, or printed
// a sanitizer's report.
export function endProblem(ended: Ended, killedAfterGrace: boolean, output: string): string | null {
  const problems: string[] = [];
  if (killedAfterGrace) problems.push(`did not exit within ${STOP_GRACE_MS / 1000} s of SIGTERM`);
  else if (ended.signal !== null) problems.push(`ended by ${ended.signal}`);
  else if (ended.code !== 0) problems.push(`exited with ${ended.code}`);
  const report = SANITIZER_REPORT.exec(output);
  if (report) problems.push(`reported a fault:\n${output.slice(report.index, report.index + 12000)}`);
  return problems.length ? `vantrel ${problems.join(", and ")}` : null;
}

export async function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      server.close(() => resolvePort(port));
    });
  });
}

export interface ProxySettings {
  enabled?: boolean;
  port?: number;
  host?: string;
  // More of the program's environment (a value may name "$HOME" for the scratch home).
  env?: Record<string, string>;
  // Whether the first-run setup counts as done (the default): false starts on a
  // truly fresh profile, which opens the main window on the setup overlay.
  onboarded?: boolean;
}

export const ONBOARDING_DONE_KEY = "onboarding.mainFlowCompleted";

function proxyConfigSection(port: number, enabled: boolean, host: string) {
  return {
    proxy_host: host,
    proxy_port: port,
    proxy_enabled: enabled,
    enable_mitm: true,
    request_body_threshold_bytes: 10485760,
    response_body_threshold_bytes: 10485760,
    capture_full_body_enabled: false,
    body_size_limit: 10485760,
    dns_config: { custom_servers: [], hosts: {}, enable_dot: false, cache_ttl: 300 },
    max_sessions: 10000,
  };
}

export interface CallReply {
  status: number;
  body: unknown;
}

export class Vantrel {
  readonly home: string;
  readonly proxyPort: number;
  url = "";
  token = "";
  private child: ChildProcess | null = null;
  private ended: Promise<Ended> = Promise.resolve({ code: 0, signal: null });
  private output = "";
  private extraEnv: Record<string, string> = {};

  private constructor(home: string, proxyPort: number) {
    this.home = home;
    this.proxyPort = proxyPort;
  }

  get dataDir(): string {
    return join(this.home, ".vantrel");
  }
  get settingsDocument(): string {
    return join(this.dataDir, "vantrel.dat");
  }
  // The interface's own key-value store file.
  get preferenceFile(): string {
    return join(this.home, ".local/share/com.vantrel.app/vantrel.dat");
  }
  get log(): string {
    return this.output;
  }

  // A program with a fresh home; its proxy on a free port, switched off unless asked.
  static async start(settings: ProxySettings = {}): Promise<Vantrel> {
    const home = mkdtempSync(join(tmpdir(), "vantrel-ui-"));
    const port = settings.port ?? (await freePort());
    const vantrel = new Vantrel(home, port);
    for (const [key, value] of Object.entries(settings.env ?? {})) vantrel.extraEnv[key] = value.replace("$HOME", home);
    mkdirSync(vantrel.dataDir, { recursive: true, mode: 0o700 });
    chmodSync(vantrel.dataDir, 0o700);
    const document = { proxyConfig: proxyConfigSection(port, settings.enabled ?? false, settings.host ?? "127.0.0.1") };
    writeFileSync(vantrel.settingsDocument, JSON.stringify(document, null, 2), { mode: 0o600 });
    if (settings.onboarded ?? true) {
      mkdirSync(dirname(vantrel.preferenceFile), { recursive: true, mode: 0o700 });
      writeFileSync(vantrel.preferenceFile, JSON.stringify({ [ONBOARDING_DONE_KEY]: true }, null, 2), { mode: 0o600 });
    }
    await vantrel.launch();
    return vantrel;
  }

  // Starts the program (again) in the same home.
  async launch(): Promise<void> {
    const env: NodeJS.ProcessEnv = {
      PATH: process.env.PATH,
      HOME: this.home,
      XDG_DATA_HOME: join(this.home, ".local/share"),
      XDG_CONFIG_HOME: join(this.home, ".config"),
      XDG_CACHE_HOME: join(this.home, ".cache"),
      XDG_RUNTIME_DIR: join(this.home, "run"),
      VANTREL_LOG: "info",
      LANG: "C.UTF-8",
      ...this.extraEnv,
    };
    for (const name of SANITIZER_ENV) if (process.env[name] !== undefined) env[name] = process.env[name];
    mkdirSync(join(this.home, "run"), { recursive: true, mode: 0o700 });
    this.output = "";
    const child = spawn(VANTREL_BINARY, ["--headless"], { env, stdio: ["ignore", "pipe", "pipe"] });
    this.child = child;
    // Once the output is all read, too.
    this.ended = new Promise((r) => child.once("close", (code, signal) => r({ code, signal })));
    child.stdout?.on("data", (chunk: Buffer) => {
      this.output += chunk.toString();
    });
    child.stderr?.on("data", (chunk: Buffer) => {
      this.output += chunk.toString();
    });
    const infoFile = join(this.dataDir, "interface.json");
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
      if (child.exitCode !== null) throw new Error(`vantrel exited with ${child.exitCode}:\n${this.output}`);
      if (this.output.includes("Interface: ") && existsSync(infoFile)) {
        const info = JSON.parse(readFileSync(infoFile, "utf8")) as { url: string; token: string };
        this.url = info.url;
        this.token = info.token;
        return;
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`vantrel printed no interface address:\n${this.output}`);
  }

  // The page's address for a window: the token and label in the fragment.
  pageUrl(label = "main", route = "/"): string {
    return `${this.url}index.html#token=${encodeURIComponent(this.token)}&label=${encodeURIComponent(label)}&route=${encodeURIComponent(route)}`;
  }

  // A command call from outside the page, to set up or check the backend.
  async call(cmd: string, args: Record<string, unknown> = {}): Promise<CallReply> {
    const res = await fetch(`${this.url}ipc/${cmd}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${this.token}`, "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
    const text = await res.text();
    let body: unknown = text;
    try {
      body = JSON.parse(text);
    } catch {
      // Not JSON: the text as it came.
    }
    return { status: res.status, body };
  }

  async ok<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const reply = await this.call(cmd, args);
    if (reply.status !== 200) throw new Error(`${cmd} failed (${reply.status}): ${JSON.stringify(reply.body)}`);
    return reply.body as T;
  }

  readSettings(): Record<string, unknown> {
    return JSON.parse(readFileSync(this.settingsDocument, "utf8")) as Record<string, unknown>;
  }

  // Ends the program with SIGTERM and waits for it (or sees how it ended by
  // itself). Throws when it ended badly: see endProblem.
  async stop(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (!child) return;
    let killed = false;
    let timer: NodeJS.Timeout | undefined;
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      timer = setTimeout(() => {
        killed = true;
        child.kill("SIGKILL");
      }, STOP_GRACE_MS);
    }
    const ended = await this.ended;
    clearTimeout(timer);
    const problem = endProblem(ended, killed, this.output);
    if (problem) throw new Error(problem);
  }

  // Freezes the program (SIGSTOP) or lets it go on (SIGCONT): a backend that
  // holds every call unanswered for a while.
  freeze(frozen: boolean): void {
    this.child?.kill(frozen ? "SIGSTOP" : "SIGCONT");
  }

  async kill(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (!child || child.exitCode !== null) return;
    const exited = new Promise<void>((r) => child.once("exit", () => r()));
    child.kill("SIGKILL");
    await exited;
  }

  async dispose(): Promise<void> {
    try {
      await this.stop();
    } finally {
      rmSync(this.home, { recursive: true, force: true });
    }
  }
}

// ---- The browser ----------------------------------------------------------------

const CHROMIUM = process.env.VANTREL_CHROMIUM ?? "/usr/bin/chromium";

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--disable-sync",
      "--disable-quic",
    ],
  });
}

// What a page did wrong while a test ran: content-security-policy violations,
// errors in its console and uncaught exceptions. A test fails on any.
export interface PageProblems {
  violations: string[];
  errors: string[];
}

export async function watchPage(page: Page, problems: PageProblems, allowedErrors: RegExp[] = []): Promise<void> {
  await page.exposeBinding("__vantrelViolation", (_source, text: string) => {
    problems.violations.push(text);
  });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      const report = `${event.violatedDirective} ${event.blockedURI} ${event.sourceFile}:${event.lineNumber}`;
      (window as unknown as { __vantrelViolation: (text: string) => void }).__vantrelViolation(report);
    });
  });
  page.on("console", (message: ConsoleMessage) => {
    if (message.type() !== "error") return;
    const text = message.text();
    if (allowedErrors.some((pattern) => pattern.test(text))) return;
    problems.errors.push(text);
  });
  page.on("pageerror", (error) => problems.errors.push(`uncaught: ${error.message}`));
}

export interface Opened {
  page: Page;
  problems: PageProblems;
}

export async function openWindow(
  context: BrowserContext,
  vantrel: Vantrel,
  label = "main",
  route = "/",
  allowedErrors: RegExp[] = [],
): Promise<Opened> {
  const page = await context.newPage();
  const problems: PageProblems = { violations: [], errors: [] };
  await watchPage(page, problems, allowedErrors);
  await page.goto(vantrel.pageUrl(label, route));
  return { page, problems };
}

// Waits until `check` holds, or fails with `what`.
export async function eventually<T>(
  check: () => Promise<T | undefined | null | false>,
  what: string,
  timeoutMs = 10000,
): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  let last: unknown;
  while (Date.now() < deadline) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ""}`);
}

// The page's address through a relay in front of the interface server.
export function relayedPageUrl(vantrel: Vantrel, relayPort: number, label = "main", route = "/"): string {
  return vantrel.pageUrl(label, route).replace(`:${new URL(vantrel.url).port}/`, `:${relayPort}/`);
}
