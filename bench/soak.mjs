// One long run of the program under every load at once, killed and started
// again on the same home: nginx as the origin on loopback (plain HTTP, TLS
// HTTP/1.1 and TLS h2, its certificate signed by a test CA the program is told
// to trust), `vantrel --headless` in front of it under `ulimit -n 1024`
// (prlimit), and, in every phase, all of these at once:
//   wrk -c64              keep-alive GETs through the proxy (plain HTTP)
//   vantrel_tls_load -c64 keep-alive GETs in intercepted CONNECT tunnels,
//                         trusting the program's root
//   h2load -c1 -m10       one h2 client on TLS opened on the proxy's port (in
//                         rounds of 5 s: it does not connect again)
//   h2load -c10 -m100     ten h2 clients of many streams each, to an
//                         HTTP/1.1-only destination (a destination connection
//                         and a capture file per stream)
//   1,000 slow clients    sockets that send half a request head and wait (and
//                         connect again once the proxy closes them)
//   a page subscribed     a WebSocket subscriber of the live session events
//                         (the lean form the page asks for)
// Each of the first five phases ends in a SIGKILL under that load; the program
// is started again on the same home. One phase has another process hold the
// database's write lock (sqlite3's BEGIN EXCLUSIVE) for VANTREL_SOAK_LOCK
// seconds. The last phase goes on until the table holds VANTREL_SOAK_SESSIONS
// rows; then the clients stop, the rows are counted, the load starts again
// and a SIGTERM ends the program: the time to its exit.
// Per phase: the answers the clients read beside the rows stored for them
// (answered but not stored = lost). A killed phase's rows are counted once
// the next start has written what the kill left in the row journal, before
// that start's load begins. Also: the clients' errors, the program's
// peak RSS (VmRSS every 100 ms). At the end: the exit time and the peak RSS
// during it, and the log's lines at warn and error, by message.
// Usage: node --experimental-websocket bench/soak.mjs [path/to/vantrel]
// Environment: VANTREL_SOAK_SECONDS (the five killed phases together, the
// lock's phase longer by the lock; default 100), VANTREL_SOAK_SESSIONS
// (default 365000), VANTREL_SOAK_LOCK (default 30; 0: none),
// VANTREL_SOAK_LOCK_PHASE (the phase it falls in, default 3), VANTREL_SOAK_SLOW
// (slow clients, default 1000), VANTREL_SOAK_CLIENTS (default
// plain,https,h2,streams,page: the ones that run), VANTREL_TLS_LOAD (default
// build/bench/vantrel_tls_load), VANTREL_SOAK_KEEP=1 keeps the work folder.
// Fails when an answer has no row outside a kill, the memory passes 128 MiB,
// the exit takes over 5 s, or the program ends by itself.
import { execFileSync, spawn } from "node:child_process";
import { appendFileSync, chmodSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { freePort, nginxTempPaths, repo } from "./ui_common.mjs";

const binary = process.argv[2] ?? join(repo, "build/apps/desktop/vantrel");
const tlsLoad = process.env.VANTREL_TLS_LOAD ?? join(repo, "build/bench/vantrel_tls_load");
const SECONDS = Number(process.env.VANTREL_SOAK_SECONDS ?? 100);
const TARGET = Number(process.env.VANTREL_SOAK_SESSIONS ?? 365000);
const LOCK = Number(process.env.VANTREL_SOAK_LOCK ?? 30);
const KILLS = 5;
const LOCK_PHASE = Number(process.env.VANTREL_SOAK_LOCK_PHASE ?? 3) - 1;
const SLOW = Number(process.env.VANTREL_SOAK_SLOW ?? 1000);
// The clients that run, for a run that looks at one of them alone.
const CLIENTS = new Set((process.env.VANTREL_SOAK_CLIENTS ?? "plain,https,h2,streams,page").split(","));
const MEMORY_LIMIT = 128 * 1024 * 1024;
const EXIT_LIMIT_MS = 5000;
const t00 = Date.now();
const step = (what) => console.error(`[bench/soak ${((Date.now() - t00) / 1000).toFixed(1)} s] ${what}`);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const work = mkdtempSync(join(tmpdir(), "vantrel-bench-soak-"));
const helpers = new Set();
let program = null;
let nginx = null;
process.on("exit", () => {
  // nginx's master stops its workers on SIGTERM; killed, it would leave them.
  for (const child of helpers) if (child.exitCode === null) child.kill(child === nginx?.child ? "SIGTERM" : "SIGKILL");
  if (program && program.child.exitCode === null) program.child.kill("SIGKILL");
  if (process.env.VANTREL_SOAK_KEEP !== "1") rmSync(work, { recursive: true, force: true });
  else console.error(`kept ${work}`);
});
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(130));

for (const [what, path] of [["the program", binary], ["the HTTPS load client", tlsLoad]]) {
  if (!existsSync(path)) throw new Error(`${what} is not built: ${path}`);
}

// A helper process whose output is kept; resolves with it at its exit.
function run(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
  helpers.add(child);
  let out = "";
  child.stdout?.on("data", (c) => (out += c));
  child.stderr?.on("data", (c) => (out += c));
  // "close", not "exit": the output may still be on its way at the exit.
  const done = new Promise((resolve) => child.on("close", (code, signal) => {
    helpers.delete(child);
    resolve({ code, signal, out });
  }));
  return { child, done };
}
const sh = (command, args) => execFileSync(command, args, { encoding: "utf8" });

// ---- The origin: a test CA and nginx ----------------------------------------------------
chmodSync(work, 0o755);
const www = join(work, "www");
mkdirSync(www, { recursive: true });
mkdirSync(join(work, "temp"), { recursive: true });
writeFileSync(join(www, "1k.bin"), Buffer.alloc(1024, 0x61));
const ca = join(work, "ca.crt");
const caKey = join(work, "ca.key");
const originKey = join(work, "origin.key");
const originCrt = join(work, "origin.crt");
const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
sh("openssl", ["req", "-x509", ...ec, "-days", "2", "-subj", "/CN=vantrel soak test CA", "-keyout", caKey, "-out", ca]);
sh("openssl", ["req", ...ec, "-subj", "/CN=localhost", "-keyout", originKey, "-out", join(work, "origin.csr")]);
writeFileSync(join(work, "origin.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
sh("openssl", ["x509", "-req", "-in", join(work, "origin.csr"), "-CA", ca, "-CAkey", caKey, "-CAcreateserial",
  "-days", "2", "-extfile", join(work, "origin.ext"), "-out", originCrt]);
for (const f of [originKey, originCrt, ca]) chmodSync(f, 0o644);
const [originPort, tlsPort, h2Port, h1OnlyPort] = [await freePort(), await freePort(), await freePort(), await freePort()];
writeFileSync(join(work, "nginx.conf"), `daemon off;
worker_processes 4;
worker_rlimit_nofile 65536;
pid ${work}/nginx.pid;
error_log ${work}/nginx-error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 120s;
  default_type application/octet-stream;
  ${nginxTempPaths(work)}
  ssl_certificate ${originCrt};
  ssl_certificate_key ${originKey};
  server { listen 127.0.0.1:${originPort}; root ${www}; }
  server { listen 127.0.0.1:${tlsPort} ssl; root ${www}; }
  server { listen 127.0.0.1:${h2Port} ssl http2; root ${www}; }
  server { listen 127.0.0.1:${h1OnlyPort} ssl; root ${www}; }
}
`);
nginx = run("/usr/sbin/nginx", ["-p", work, "-c", join(work, "nginx.conf"), "-e", join(work, "nginx-error.log")]);
for (let i = 0; i < 100; i++) {
  if (await fetch(`http://127.0.0.1:${originPort}/1k.bin`).then((r) => r.ok, () => false)) break;
  if (nginx.child.exitCode !== null) throw new Error(`nginx did not start:\n${(await nginx.done).out}`);
  await pause(100);
}

// ---- The program -----------------------------------------------------------------------
const home = join(work, "home");
const data = join(home, ".vantrel");
mkdirSync(join(work, "config"), { recursive: true });
const database = join(data, "db", "vantrel.db");
const logFile = join(work, "vantrel.out");
const document = join(data, "vantrel.dat");
const proxyPort = await freePort();
const logTail = () => sh("tail", ["-c", "2000", logFile]);

// Started under the descriptor limit; its output goes to one file across the
// restarts.
function startProgram() {
  const out = openSync(logFile, "a");
  const child = spawn("prlimit", ["--nofile=1024:1024", "--", binary, "--headless"], {
    env: { PATH: "/usr/bin:/bin", HOME: home, VANTREL_PLATFORM_DIR: join(work, "config"), SSL_CERT_FILE: ca },
    stdio: ["ignore", out, out],
  });
  closeSync(out);
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, at: performance.now() })));
  return { child, pid: child.pid, exited, started: performance.now() };
}
const lockPid = () => {
  try {
    return JSON.parse(readFileSync(join(data, "vantrel.lock"), "utf8")).pid;
  } catch {
    return null;
  }
};
const canConnect = (port) => new Promise((resolve) => {
  const s = connect(port, "127.0.0.1");
  s.once("connect", () => (s.destroy(), resolve(true)));
  s.once("error", () => resolve(false));
});
async function waitListening(p) {
  for (let i = 0; i < 300; i++) {
    if (p.child.exitCode !== null) throw new Error(`vantrel exited at its start:\n${logTail()}`);
    if (lockPid() === p.pid && (await canConnect(proxyPort))) return performance.now() - p.started;
    await pause(50);
  }
  throw new Error(`vantrel did not listen on ${proxyPort}:\n${logTail()}`);
}

// The first start writes the settings document and the root; then the
// document's proxy settings are edited as a user does (listen on 127.0.0.1,
// start at launch, no bypass list) and the root is put in the trust folder.
{
  const first = startProgram();
  for (let i = 0; i < 200 && !existsSync(document); i++) await pause(50);
  await pause(1500);
  first.child.kill("SIGTERM");
  await first.exited;
  const doc = JSON.parse(readFileSync(document, "utf8"));
  Object.assign(doc.proxyConfig, { proxy_host: "127.0.0.1", proxy_port: proxyPort, proxy_enabled: true });
  (doc.bypassRules ??= {}).mode = "Disabled";
  writeFileSync(document, JSON.stringify(doc, null, 2));
  const root = join(data, "certs", "root_ca.crt");
  const thumbprint = sh("openssl", ["x509", "-in", root, "-noout", "-fingerprint", "-sha1"]).replace(/.*=/, "").replace(/:/g, "").trim();
  mkdirSync(join(data, "trust"), { recursive: true });
  writeFileSync(join(data, "trust", `${thumbprint}.crt`), readFileSync(root));
}
const rootCa = join(data, "certs", "root_ca.crt");

// ---- The database, read beside the program -----------------------------------------------
const GROUPS = {
  plain: `http://127.0.0.1:${originPort}/`,
  https: `https://localhost:${tlsPort}/`,
  h2: `https://localhost:${h2Port}/`,
  streams: `https://localhost:${h1OnlyPort}/`,
};
const sql = (query) => sh("sqlite3", ["-batch", "-noheader", "-cmd", ".timeout 60000", database, query]).trim();
const lastRowid = () => Number(sql("SELECT coalesce(max(rowid), 0) FROM sessions"));
// The rows after rowid `from`, by client: all, and those answered 200 without an error.
function rowsSince(from) {
  const cases = Object.entries(GROUPS).map(([name, prefix]) => `WHEN substr(url, 1, ${prefix.length}) = '${prefix}' THEN '${name}'`);
  const out = sql(`SELECT CASE ${cases.join(" ")} ELSE 'other' END, count(*), sum(status_code = 200 AND NOT error) ` +
    `FROM sessions WHERE rowid > ${from} GROUP BY 1`);
  const rows = Object.fromEntries([...Object.keys(GROUPS), "other"].map((k) => [k, { all: 0, ok: 0 }]));
  for (const line of out.split("\n").filter(Boolean)) {
    const [name, all, ok] = line.split("|");
    rows[name] = { all: Number(all), ok: Number(ok) };
  }
  return rows;
}
async function settledRowid() {
  let last = -1;
  for (let i = 0; i < 120; i++) {
    const now = lastRowid();
    if (now === last) return now;
    last = now;
    await pause(1000);
  }
  return last;
}

// ---- The clients -------------------------------------------------------------------------
// wrk and the h2 clients run for a phase each; a phase that ends in a kill
// stops them right after it (wrk reports on SIGINT; the others are given the
// phase's length and count what failed).
function wrk(seconds) {
  const w = run("wrk", ["-t2", "-c64", `-d${seconds + 30}s`, "--timeout", "10s", "-s", join(repo, "bench/proxy_get.lua"),
    `http://127.0.0.1:${proxyPort}`, "--", `${GROUPS.plain}1k.bin`]);
  return {
    stop: () => w.child.kill("SIGINT"),
    result: w.done.then(({ out }) => {
      const n = (re) => Number(re.exec(out)?.[1] ?? 0);
      const m = /Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)/.exec(out);
      const errors = m ? { connect: +m[1], read: +m[2], write: +m[3], timeout: +m[4] } : {};
      const non2xx = n(/Non-2xx or 3xx responses: (\d+)/);
      if (!/requests in/.test(out)) throw new Error(`wrk printed no result:\n${out}`);
      return { answered: n(/(\d+) requests in/) - non2xx, errors: { ...errors, non2xx } };
    }),
  };
}
function tlsClient(seconds) {
  const t = run(tlsLoad, ["--proxy", `127.0.0.1:${proxyPort}`, "--target", `localhost:${tlsPort}`, "--path", "/1k.bin",
    "--ca", rootCa, "--connections", "64", "--threads", "2", "--seconds", String(seconds + 30), "--reconnect"]);
  return {
    stop: () => t.child.kill("SIGINT"),
    result: t.done.then(({ code, signal, out }) => {
      if (!/^requests /m.test(out)) throw new Error(`the HTTPS load client printed no result (${code ?? signal}):\n${out}`);
      return { answered: Number(/^requests (\d+)/m.exec(out)[1]), errors: { failed: Number(/^failed (\d+)/m.exec(out)[1]) } };
    }),
  };
}
// h2load neither connects again nor reports when interrupted: it runs in
// rounds of H2_ROUND seconds, summed, until stopped (the round running then
// ends on its own).
const H2_ROUND = 5;
function h2Client(port, clients, streams) {
  let on = true;
  const total = { answered: 0, errors: { failed: 0, errored: 0, timeout: 0, "4xx/5xx": 0, "no report": 0 } };
  const rounds = (async () => {
    while (on) {
      // A round that runs on past its duration (seen under this load, its
      // connections all moving) is ended, and counts as one without a report.
      const { out } = await run("timeout", ["-s", "KILL", String(H2_ROUND + 20), "h2load", "-c", String(clients),
        "-m", String(streams), "-t", "1", "-D", String(H2_ROUND),
        "-H", `:authority: localhost:${port}`, `https://localhost:${proxyPort}/1k.bin`]).done;
      const m = /requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout/.exec(out);
      if (!m) {
        total.errors["no report"]++;
        await pause(200);
        continue;
      }
      const s = /status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx/.exec(out);
      total.answered += s ? Number(s[1]) : Number(m[4]);
      total.errors.failed += +m[5];
      total.errors.errored += +m[6];
      total.errors.timeout += +m[7];
      if (s) total.errors["4xx/5xx"] += +s[3] + +s[4];
    }
    return total;
  })();
  return { stop: () => (on = false), result: rounds };
}
// Sockets that send half a request head and wait; a socket the proxy closes
// connects again a little later.
function slowClients(count) {
  const stats = { connected: 0, closedByProxy: 0, refused: 0 };
  const sockets = new Set();
  let on = true;
  const half = `GET ${GROUPS.plain}1k.bin HTTP/1.1\r\nHost: 127.0.0.1:${originPort}\r\nX-Slow: `;
  const open = () => {
    if (!on) return;
    const s = connect(proxyPort, "127.0.0.1");
    sockets.add(s);
    let connected = false;
    s.on("connect", () => {
      connected = true;
      stats.connected++;
      s.write(half);
    });
    s.on("data", () => {});
    s.on("error", () => {});
    s.on("close", () => {
      sockets.delete(s);
      if (!on) return;
      if (connected) stats.closedByProxy++;
      else stats.refused++;
      setTimeout(open, connected ? 100 : 500);
    });
  };
  for (let i = 0; i < count; i++) setTimeout(open, (i * 2) % 1000);
  return {
    stats,
    stop() {
      on = false;
      for (const s of sockets) s.destroy();
    },
  };
}
// The page: one WebSocket subscription to the session events, as the main
// screen holds it; counts the pushes.
async function subscriber() {
  const info = JSON.parse(readFileSync(join(data, "interface.json"), "utf8"));
  const stats = { pushes: 0, bytes: 0, closed: false };
  const socket = new WebSocket(`${info.url.replace(/^http/, "ws")}ipc`);
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = reject;
  });
  socket.onmessage = (event) => {
    if (typeof event.data === "string" && event.data.startsWith('{"channel":1,')) {
      stats.pushes++;
      stats.bytes += event.data.length;
    }
  };
  socket.onclose = () => (stats.closed = true);
  socket.send(JSON.stringify({ token: info.token, window: "main" }));
  socket.send(JSON.stringify({ id: 1, cmd: "subscribe_session_events", args: { onEvent: "__CHANNEL__:1", form: "lean" } }));
  return { stats, stop: () => socket.close() };
}
async function waitInterface(p) {
  for (let i = 0; i < 200; i++) {
    try {
      const info = JSON.parse(readFileSync(join(data, "interface.json"), "utf8"));
      if (info.pid === undefined || info.pid === p.pid) return;
    } catch {}
    await pause(50);
  }
}

// ---- Memory ------------------------------------------------------------------------------
const memory = { peak: 0, phasePeak: 0, samples: 0 };
setInterval(() => {
  if (!program || program.child.exitCode !== null) return;
  try {
    const kib = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${program.pid}/status`, "utf8"))?.[1] ?? 0);
    memory.samples++;
    memory.peak = Math.max(memory.peak, kib * 1024);
    memory.phasePeak = Math.max(memory.phasePeak, kib * 1024);
  } catch {}
}, 100).unref();

// ---- The outside lock --------------------------------------------------------------------
// sqlite3 holding BEGIN EXCLUSIVE from `at` ms for `hold` ms.
async function outsideLock(at, hold) {
  await pause(at);
  const locker = spawn("sqlite3", ["-batch", database], { stdio: ["pipe", "pipe", "pipe"] });
  helpers.add(locker);
  let out = "";
  locker.stdout.on("data", (c) => (out += c));
  locker.stdin.write(".timeout 60000\nBEGIN EXCLUSIVE;\nSELECT 'locked';\n");
  while (!out.includes("locked")) {
    if (locker.exitCode !== null) throw new Error("the outside lock was not taken");
    await pause(20);
  }
  const lockedAt = performance.now();
  await pause(hold);
  locker.stdin.end("COMMIT;\n");
  await new Promise((r) => locker.on("exit", r));
  helpers.delete(locker);
  return performance.now() - lockedAt;
}

// ---- The exit's steps, as its log tells them ----------------------------------------------
const EXIT_STEPS = [
  ["clean-up begins", "执行退出前清理操作"],
  ["listener stopped", "代理服务器已停止"],
  ["sessions deleted", "未保存记录已清理"],
  ["connections deleted", "条孤儿 connection"],
  ["clean-up done", "清理完成"],
];
// Reads what the program writes from now on, every 20 ms, and notes when each
// step's line first appears.
function exitSteps() {
  let offset = Number(sh("stat", ["-c", "%s", logFile]).trim());
  const seen = new Map();
  const fd = openSync(logFile, "r");
  const buffer = Buffer.alloc(8 << 20);
  let carry = "";
  const poll = () => {
    for (;;) {
      const n = readSync(fd, buffer, 0, buffer.length, offset);
      if (n <= 0) break;
      offset += n;
      const text = carry + buffer.toString("utf8", 0, n);
      carry = text.slice(-200);
      for (const [name, marker] of EXIT_STEPS) if (!seen.has(name) && text.includes(marker)) seen.set(name, performance.now());
    }
  };
  const timer = setInterval(poll, 20);
  return {
    stop(sent) {
      clearInterval(timer);
      poll();
      closeSync(fd);
      return EXIT_STEPS.filter(([name]) => seen.has(name)).map(([name]) => [name, seen.get(name) - sent]);
    },
  };
}

// ---- The phases --------------------------------------------------------------------------
const idle = () => ({ stop() {}, result: Promise.resolve({ answered: 0, errors: {} }) });
function startLoad(seconds) {
  return {
    plain: CLIENTS.has("plain") ? wrk(seconds) : idle(),
    https: CLIENTS.has("https") ? tlsClient(seconds) : idle(),
    h2: CLIENTS.has("h2") ? h2Client(h2Port, 1, 10) : idle(),
    streams: CLIENTS.has("streams") ? h2Client(h1OnlyPort, 10, 100) : idle(),
  };
}
async function endLoad(load) {
  for (const c of Object.values(load)) c.stop();
  const out = {};
  for (const [name, c] of Object.entries(load)) out[name] = await c.result;
  return out;
}
const phases = [];
const logMark = (text) => appendFileSync(logFile, `\n==== bench/soak: ${text} ====\n`);
const phaseSeconds = SECONDS / KILLS;
let topUp = null;
const sum = (o) => Object.values(o).reduce((a, b) => a + b, 0);
// A killed phase whose rows are counted at the next start.
let killed = null;
function finishPhase(record, upTo) {
  record.upTo = upTo;
  record.rows = rowsSince(record.from);
  const lost = Object.keys(record.answered).map((k) => Math.max(0, record.answered[k] - record.rows[k].ok));
  record.lost = lost.reduce((a, b) => a + b, 0);
  step(`phase ${record.phase}: answered ${sum(record.answered)}, rows ${sum(Object.fromEntries(Object.entries(record.rows).map(([k, r]) => [k, r.ok])))} (200), ` +
    `answered without a row ${record.lost}, peak RSS ${(record.peak / 1048576).toFixed(1)} MiB, table ${upTo} rows`);
}

for (let phase = 0; phase <= KILLS; phase++) {
  const last = phase === KILLS;
  logMark(`phase ${phase + 1} starts`);
  program = startProgram();
  const startMs = await waitListening(program);
  await waitInterface(program);
  // The journal of a killed run is written before the program listens.
  if (killed) finishPhase(killed, lastRowid());
  killed = null;
  const from = lastRowid();
  memory.phasePeak = 0;
  const page = CLIENTS.has("page") ? await subscriber() : { stats: { pushes: 0, bytes: 0 }, stop() {} };
  const slow = slowClients(SLOW);
  const withLock = phase === LOCK_PHASE && LOCK > 0;
  const seconds = Math.round(phaseSeconds + (withLock ? LOCK : 0) + (last ? 3 * SECONDS : 0));
  step(`phase ${phase + 1}: started in ${startMs.toFixed(0)} ms, ${last ? `load until ${TARGET} rows` : `${seconds} s of load, then SIGKILL`}` +
    (withLock ? `, the database locked for ${LOCK} s from 2 s` : ""));
  const load = startLoad(seconds);
  const lock = withLock ? outsideLock(2000, LOCK * 1000) : null;
  const began = performance.now();
  if (!last) {
    await pause(seconds * 1000);
  } else {
    // At least a killed phase's length, then until the table is full enough.
    await pause(phaseSeconds * 1000);
    while (lastRowid() < TARGET && performance.now() - began < seconds * 1000) await pause(1000);
  }
  const crashed = program.child.exitCode !== null;
  if (!last) {
    // The kill under the full load.
    program.child.kill("SIGKILL");
    await program.exited;
  }
  const clients = await endLoad(load);
  const lockHeld = lock ? await lock : null;
  slow.stop();
  page.stop();
  const record = {
    phase: phase + 1, seconds: (performance.now() - began) / 1000, startMs, lockHeld, crashed, from,
    answered: Object.fromEntries(Object.entries(clients).map(([k, v]) => [k, v.answered])),
    errors: Object.fromEntries(Object.entries(clients).map(([k, v]) => [k, v.errors])),
    slow: { ...slow.stats }, pushes: page.stats.pushes, pushBytes: page.stats.bytes, peak: memory.phasePeak,
    ended: last ? "SIGTERM" : "SIGKILL",
  };
  phases.push(record);
  // The rows of the last phase as the writer finishes them; a killed one's
  // once the next start has written its journal.
  if (last || crashed) finishPhase(record, last ? await settledRowid() : lastRowid());
  else killed = record;
  if (crashed) break;
  if (last) {
    // The exit under load: the same clients again for a few seconds, then SIGTERM.
    const again = startLoad(30);
    const slowAgain = slowClients(SLOW);
    await pause(3000);
    const stored = lastRowid();
    const watch = exitSteps();
    // The exit's own peak, apart from the phase's.
    memory.phasePeak = 0;
    const sent = performance.now();
    program.child.kill("SIGTERM");
    const exit = await program.exited;
    const steps = watch.stop(sent);
    topUp = { stored, exitMs: exit.at - sent, code: exit.code, signal: exit.signal, steps, peak: memory.phasePeak };
    await endLoad(again);
    slowAgain.stop();
    step(`SIGTERM with ${stored} rows stored: exited in ${topUp.exitMs.toFixed(0)} ms (code ${exit.code})`);
  }
}
nginx.child.kill("SIGTERM");

// ---- The figures -------------------------------------------------------------------------
const mib = (b) => (b / 1048576).toFixed(1);
console.log(`soak: ${KILLS} SIGKILLs, ${LOCK} s outside lock in phase ${LOCK_PHASE + 1}, ulimit -n 1024, ${SLOW} slow clients; ` +
  `clients: wrk -c64 plain, -c64 intercepted HTTPS, h2load -c1 -m10, h2load -c10 -m100 to HTTP/1.1`);
console.log("phase  end      secs  start ms  answered (plain/https/h2/streams)        rows 200 (plain/https/h2/streams)        no row  peak MiB  pushes");
for (const p of phases) {
  const a = ["plain", "https", "h2", "streams"].map((k) => p.answered[k]);
  const r = ["plain", "https", "h2", "streams"].map((k) => p.rows[k].ok);
  console.log(`${String(p.phase).padEnd(6)} ${p.ended.padEnd(8)} ${p.seconds.toFixed(0).padStart(4)} ${p.startMs.toFixed(0).padStart(9)}  ` +
    `${String(sum(p.answered)).padStart(7)} (${a.join("/")})`.padEnd(42) + ` ${String(r.reduce((x, y) => x + y, 0)).padStart(7)} (${r.join("/")})`.padEnd(42) +
    ` ${String(p.lost).padStart(6)} ${mib(p.peak).padStart(9)} ${String(p.pushes).padStart(7)}` +
    (p.lockHeld ? `  (lock held ${(p.lockHeld / 1000).toFixed(1)} s)` : "") + (p.crashed ? "  ENDED BY ITSELF" : ""));
}
console.log("errors seen by the clients, per phase:");
for (const p of phases) {
  const parts = Object.entries(p.errors).map(([k, e]) => `${k} ${Object.entries(e).filter(([, v]) => v).map(([n, v]) => `${n} ${v}`).join(", ") || "none"}`);
  console.log(`  ${p.phase}: ${parts.join("; ")}; slow clients connected ${p.slow.connected}, closed by the proxy ${p.slow.closedByProxy}, ` +
    `refused ${p.slow.refused}; rows of no client ${p.rows.other.all}, failed rows ${sum(Object.fromEntries(Object.entries(p.rows).map(([k, v]) => [k, v.all - v.ok])))}`);
}
const killLoss = phases.filter((p) => p.ended === "SIGKILL" && p.rows).map((p) => p.lost);
const finalPhase = phases.find((p) => p.ended === "SIGTERM");
console.log(`answered without a row: ${killLoss.join(", ")} at the SIGKILLs (counted after the next start); ` +
  `${finalPhase ? finalPhase.lost : "-"} in the last phase (no kill)`);
console.log(`peak RSS ${mib(memory.peak)} MiB over ${memory.samples} samples (limit 128 MiB)`);
if (topUp) {
  console.log(`exit: SIGTERM under load with ${topUp.stored} rows stored, exited in ${topUp.exitMs.toFixed(0)} ms (limit ${EXIT_LIMIT_MS} ms), code ${topUp.code}, peak RSS meanwhile ${mib(topUp.peak)} MiB`);
  console.log(`  its steps (ms after the SIGTERM, as logged): ${topUp.steps.map(([n, ms]) => `${n} ${ms.toFixed(0)}`).join(", ")}`);
}
// The log may run to gigabytes: read by grep, its lines at warn and error
// counted by message (numbers and bracketed ids folded).
const warnedText = execFileSync("bash", ["-c",
  `grep -aE '^ ?(WARN|ERROR) ' "$1" | sed -E 's/\\[[^]]*\\]//g; s/[0-9]+/N/g' | cut -c1-160 | sort | uniq -c | sort -rn`, "-", logFile],
  { encoding: "utf8", maxBuffer: 64 << 20 });
const warned = warnedText.split("\n").filter(Boolean).map((l) => /^\s*(\d+) (.*)$/.exec(l)).map((m) => [m[2], Number(m[1])]);
const logBytes = Number(sh("stat", ["-c", "%s", logFile]).trim());
console.log(`log lines at warn/error: ${warned.reduce((a, [, n]) => a + n, 0)} (the program's output: ${mib(logBytes)} MiB)`);
for (const [k, n] of warned.slice(0, 25)) console.log(`  ${String(n).padStart(8)}  ${k}`);

const failures = [];
if (finalPhase && finalPhase.lost > 0) failures.push(`${finalPhase.lost} answers of the last phase have no row`);
if (memory.peak > MEMORY_LIMIT) failures.push(`peak RSS ${mib(memory.peak)} MiB`);
if (!topUp || topUp.exitMs > EXIT_LIMIT_MS) failures.push(`exit ${topUp ? topUp.exitMs.toFixed(0) + " ms" : "not reached"}`);
if (phases.some((p) => p.crashed)) failures.push("the program ended by itself");
if (failures.length) {
  console.log(`FAILED: ${failures.join("; ")}`);
  process.exitCode = 1;
}
process.exit();
