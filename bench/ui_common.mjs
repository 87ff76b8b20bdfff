// What the interface benchmarks share: the real program in a scratch home,
// its command calls, Debian's Chromium, and small statistics.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const { chromium } = await import(join(repo, "apps/desktop/ui/node_modules/playwright-core/index.mjs"));

export const median = (xs) => percentile(xs, 50);
export function percentile(xs, p) {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  const rank = Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1));
  return s[rank];
}

export function freePort() {
  return new Promise((done) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// Starts `vantrel --headless` in a fresh home. With `proxyPort`, the proxy
// listens there from the start; `onboarded: false` keeps the first-run setup.
export async function startVantrel(binary, { proxyPort = null, onboarded = true } = {}) {
  const home = mkdtempSync(join(tmpdir(), "vantrel-bench-ui-"));
  const data = join(home, ".vantrel");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  if (proxyPort !== null) {
    const proxyConfig = {
      proxy_host: "127.0.0.1",
      proxy_port: proxyPort,
      proxy_enabled: true,
      enable_mitm: true,
      request_body_threshold_bytes: 10485760,
      response_body_threshold_bytes: 10485760,
      capture_full_body_enabled: false,
      body_size_limit: 10485760,
      dns_config: { custom_servers: [], hosts: {}, enable_dot: false, cache_ttl: 300 },
      max_sessions: 10000,
    };
    writeFileSync(join(data, "vantrel.dat"), JSON.stringify({ proxyConfig }, null, 2), { mode: 0o600 });
  }
  // The interface's first-run setup counts as done unless asked otherwise.
  if (onboarded) {
    const store = join(home, "share", "com.vantrel.app");
    mkdirSync(store, { recursive: true, mode: 0o700 });
    writeFileSync(join(store, "vantrel.dat"), JSON.stringify({ "onboarding.mainFlowCompleted": true }, null, 2), { mode: 0o600 });
  }
  const child = spawn(binary, ["--headless"], {
    env: { PATH: process.env.PATH, HOME: home, XDG_DATA_HOME: join(home, "share"), VANTREL_LOG: "warn" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  child.stdout.on("data", (c) => (out += c));
  child.stderr.on("data", (c) => (out += c));
  const infoPath = join(data, "interface.json");
  for (let i = 0; i < 400 && !(out.includes("Interface: ") && existsSync(infoPath)); i++) {
    if (child.exitCode !== null) throw new Error(`vantrel exited with ${child.exitCode}:\n${out}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  const info = JSON.parse(readFileSync(infoPath, "utf8"));
  const call = async (cmd, args = {}) => {
    const res = await fetch(`${info.url}ipc/${cmd}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${info.token}`, "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
    const text = await res.text();
    if (res.status !== 200) throw new Error(`${cmd} failed (${res.status}): ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return {
    home,
    pid: child.pid,
    url: info.url,
    token: info.token,
    proxyPort,
    call,
    // Session events its subscriptions lost so far (the warnings it logged).
    eventsLost: () => [...out.matchAll(/Event receiver lagged by (\d+) messages/g)].reduce((n, m) => n + Number(m[1]), 0),
    pageUrl: (label = "main", route = "/") =>
      `${info.url}index.html#token=${encodeURIComponent(info.token)}&label=${label}&route=${encodeURIComponent(route)}`,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        // One that does not go within 10 s is said so and killed, rather
        // than holding up the benchmark's figures.
        const stuck = setTimeout(() => {
          console.error("vantrel did not exit within 10 s of SIGTERM; killed");
          child.kill("SIGKILL");
        }, 10000);
        await exited;
        clearTimeout(stuck);
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// The first start's bypass list leaves loopback hosts unrecorded; a bench
// origin on loopback needs its group off.
export async function recordLoopback(vantrel) {
  const store = await vantrel.call("get_bypass_rules_store");
  for (const group of store.blacklistGroups ?? []) if (group.id === "system-local") group.enabled = false;
  await vantrel.call("update_bypass_rules_store", { bypassStore: store });
}

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.VANTREL_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-sync"],
  });
}

// The temp folders an unprivileged nginx needs inside the bench's own folder
// (its defaults lie under /var), as lines of its http block.
export function nginxTempPaths(work) {
  return ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"]
    .map((kind) => `${kind}_temp_path ${work}/temp/${kind === "client_body" ? "body" : kind};`)
    .join("\n  ");
}
