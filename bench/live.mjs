// The proxy at full rate with a page of the main screen open, beside the same
// load with no page, in one run: nginx as the origin on loopback, `vantrel
// --headless` in front of it, wrk as a keep-alive client (GETs of a 1 KiB
// file through the proxy, recorded). Three runs of VANTREL_BENCH_SECONDS
// (20 unless set) each: no page, the main screen open in Chromium, no page
// again. The proxy, nginx and wrk share cores 0-5 and Chromium has 6-9
// (VANTREL_BENCH_PROXY_CORES / VANTREL_BENCH_PAGE_CORES), so the page takes no
// CPU from the proxy; on a machine with fewer than ten cores nothing is
// pinned, and the output says so.
// For each run: requests a second and p99 latency (wrk), the program's CPU
// per request (its utime + stime over the run; also per thread group, with
// what the page adds to each), the bytes its interface
// server sent per session recorded (ss's bytes_sent of the page's sockets);
// with the page also its frame times (p95 and the longest), its long tasks
// (count, total, longest), and at the end the table's "全部 (N)" beside the
// database's count, a second after the load and when they last differ; and
// the session events the program's subscriptions lost to lag, with the page
// and in the two forms' run.
// With VANTREL_BENCH_PERF, each run is also recorded by perf (see spawnPerf).
// With VANTREL_BENCH_TRACE=<file>, the page's run is also recorded as a
// Chromium performance trace into that file (see trace_summary.mjs); the
// figures of a traced run are not comparable.
// Last, a shorter run with two subscribers of the session events beside each
// other on one socket, one taking the full form and one the lean form the page
// asks for: the bytes pushed per session of each.
// Usage: node --experimental-websocket bench/live.mjs [path/to/vantrel]
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import { join } from "node:path";

import { barePage } from "./cdp_pipe.mjs";
import { freePort, nginxTempPaths, percentile, recordLoopback, repo, startVantrel } from "./ui_common.mjs";

const binary = process.argv[2] ?? join(repo, "build/apps/desktop/vantrel");
const SECONDS = Number(process.env.VANTREL_BENCH_SECONDS ?? 20);
const PINNED = availableParallelism() >= 10;
const PROXY_CORES = process.env.VANTREL_BENCH_PROXY_CORES ?? "0-5";
const PAGE_CORES = process.env.VANTREL_BENCH_PAGE_CORES ?? "6-9";
const t00 = Date.now();
const step = (what) => console.error(`[bench/live ${((Date.now() - t00) / 1000).toFixed(1)} s] ${what}`);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const work = mkdtempSync(join(tmpdir(), "vantrel-bench-live-"));
const pinned = (cores, command) => (PINNED ? ["taskset", "-c", cores, ...command] : command);
const children = [];
const cleanUp = () => {
  for (const child of children) if (child.exitCode === null) child.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
};
process.on("exit", cleanUp);

// ---- The origin ----------------------------------------------------------------------
const originPort = await freePort();
const www = join(work, "www");
mkdirSync(join(work, "temp"), { recursive: true });
mkdirSync(www, { recursive: true });
writeFileSync(join(www, "1k.bin"), Buffer.alloc(1024, 0x61));
chmodSync(work, 0o755);
writeFileSync(
  join(work, "nginx.conf"),
  `daemon off;
worker_processes 2;
pid ${work}/nginx.pid;
error_log ${work}/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 10000000;
  default_type application/octet-stream;
  ${nginxTempPaths(work)}
  server { listen 127.0.0.1:${originPort}; root ${www}; }
}
`,
);
const nginxCommand = pinned(PROXY_CORES, ["/usr/sbin/nginx", "-p", work, "-c", join(work, "nginx.conf"), "-e", join(work, "error.log")]);
children.push(spawn(nginxCommand[0], nginxCommand.slice(1), { stdio: "ignore" }));
for (let i = 0; i < 100; i++) {
  const ok = await fetch(`http://127.0.0.1:${originPort}/1k.bin`).then((r) => r.ok, () => false);
  if (ok) break;
  await pause(100);
}

// ---- The proxy -----------------------------------------------------------------------
const vantrel = await startVantrel(binary, { proxyPort: await freePort() });
await recordLoopback(vantrel);
if (PINNED) execFileSync("taskset", ["-a", "-p", "-c", PROXY_CORES, String(vantrel.pid)], { stdio: "ignore" });
const database = join(vantrel.home, ".vantrel", "db", "vantrel.db");
const interfacePort = new URL(vantrel.url).port;
const rowsInDatabase = () =>
  Number(execFileSync("sqlite3", [`file:${database}?mode=ro`, "SELECT COUNT(*) FROM sessions"], { encoding: "utf8" }).trim());
// The program's CPU so far, in seconds (utime + stime of every thread).
const ticks = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());
const cpuSeconds = () => {
  const stat = execFileSync("cat", [`/proc/${vantrel.pid}/stat`], { encoding: "utf8" });
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / ticks;
};
// The same per thread group (io threads together, each other thread by its
// name), for where the page's cost lands: name -> seconds.
const threadCpu = () => {
  const out = {};
  for (const line of execFileSync("sh", ["-c", `cat /proc/${vantrel.pid}/task/*/stat 2>/dev/null`], { encoding: "utf8" }).split("\n")) {
    const open = line.indexOf("(");
    const close = line.lastIndexOf(")");
    if (open < 0 || close < 0) continue;
    const name = line.slice(open + 1, close).replace(/-\d+$/, "").replace(/\d+$/, "");
    const fields = line.slice(close + 2).split(" ");
    out[name] = (out[name] ?? 0) + (Number(fields[11]) + Number(fields[12])) / ticks;
  }
  return out;
};
// What the interface server has sent on its open connections, in bytes.
const interfaceBytesSent = () => {
  const out = execFileSync("ss", ["-tinH", "state", "established", `( sport = :${interfacePort} )`], { encoding: "utf8" });
  let sum = 0;
  for (const m of out.matchAll(/bytes_sent:(\d+)/g)) sum += Number(m[1]);
  return sum;
};

// ---- The load ------------------------------------------------------------------------
const toMs = (text) => {
  const m = /^([\d.]+)(us|ms|s)$/.exec(text);
  if (!m) return NaN;
  return Number(m[1]) * { us: 0.001, ms: 1, s: 1000 }[m[2]];
};
function wrk(seconds = SECONDS) {
  const command = pinned(PROXY_CORES, [
    "wrk", "-t2", "-c64", `-d${seconds}s`, "--latency", "-s", join(repo, "bench/proxy_get.lua"),
    `http://127.0.0.1:${vantrel.proxyPort}`, "--", `http://127.0.0.1:${originPort}/1k.bin`,
  ]);
  return new Promise((resolve, reject) => {
    const child = spawn(command[0], command.slice(1), { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (c) => (out += c));
    child.stderr.on("data", (c) => (out += c));
    child.on("exit", (code) => {
      const rps = Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1]);
      const requests = Number(/(\d+) requests in/.exec(out)?.[1]);
      const p99 = toMs(/^\s+99%\s+(\S+)/m.exec(out)?.[1] ?? "");
      if (code !== 0 || !Number.isFinite(rps)) reject(new Error(`wrk failed (${code}):\n${out}`));
      else resolve({ rps, requests, p99 });
    });
  });
}

// With VANTREL_BENCH_PERF=<prefix>, each run's middle is also recorded by
// `perf record` into <prefix>-<run>.data, for where its CPU goes (call graphs
// by frame pointers, or VANTREL_BENCH_PERF_GRAPH, e.g. "dwarf,16384").
const PERF = process.env.VANTREL_BENCH_PERF;
const TRACE = process.env.VANTREL_BENCH_TRACE ?? "";
function spawnPerf(label) {
  const output = `${PERF}-${label.replaceAll(" ", "-")}.data`;
  const seconds = String(Math.max(1, SECONDS - 4));
  const graph = process.env.VANTREL_BENCH_PERF_GRAPH ?? "fp";
  const child = spawn("perf", ["record", "--call-graph", graph, "-F", "999", "-q", "-o", output, "-p", String(vantrel.pid), "--", "sleep", seconds], { stdio: "ignore" });
  return new Promise((resolve) => child.on("exit", resolve));
}

async function run(label, page) {
  step(`${label}: ${SECONDS} s of load`);
  const rows0 = rowsInDatabase();
  const cpu0 = cpuSeconds();
  const threads0 = threadCpu();
  const sent0 = interfaceBytesSent();
  const trace = page && TRACE ? await page.startTrace() : null;
  if (page) await page.evaluate(() => window.__measure.start());
  const perf = PERF ? spawnPerf(label) : null;
  const load = await wrk();
  if (perf) await perf;
  const cpu = cpuSeconds() - cpu0;
  const threads1 = threadCpu();
  const threads = Object.fromEntries(
    Object.entries(threads1).map(([name, s]) => [name, ((s - (threads0[name] ?? 0)) * 1e6) / load.requests]),
  );
  const frames = page ? await page.evaluate(() => window.__measure.stop()) : null;
  if (trace) await trace.stop(TRACE);
  const settled = page ? await countsSettle(page) : null;
  await pause(Math.max(0, 1000 - (settled?.waitedMs ?? 0)));
  const rows = rowsInDatabase() - rows0;
  const sent = interfaceBytesSent() - sent0;
  return { label, ...load, cpuUsPerRequest: (cpu * 1e6) / load.requests, rows, bytesPerSession: rows ? Math.max(0, sent) / rows : 0, frames, threads, settled };
}

// From the load's end: when the table's "全部 (N)" first equals the
// database's count, looked at every 50 ms for up to 10 s.
async function countsSettle(page) {
  const end = Date.now();
  for (;;) {
    const shown = await page.evaluate(shownCount);
    const stored = rowsInDatabase();
    const waitedMs = Date.now() - end;
    if (shown === stored) return { equalAfterMs: waitedMs, waitedMs };
    if (waitedMs > 10000) return { equalAfterMs: null, waitedMs };
    await pause(50);
  }
}

// The page's own account of its frames and long tasks while measuring.
const watchFrames = () => {
  let frames = [];
  let tasks = [];
  let on = false;
  let last = 0;
  const tick = (at) => {
    if (on && last) frames.push(at - last);
    last = at;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  new PerformanceObserver((list) => {
    if (on) for (const entry of list.getEntries()) tasks.push(entry.duration);
  }).observe({ type: "longtask" });
  // The frames that held a long task, with the scripts that ran in them (the
  // longest first), for what the long tasks were made of.
  let long = [];
  let t0 = 0;
  try {
    new PerformanceObserver((list) => {
      if (!on) return;
      for (const entry of list.getEntries()) {
        if (entry.blockingDuration <= 0) continue;
        const scripts = [...entry.scripts]
          .sort((a, b) => b.duration - a.duration)
          .slice(0, 4)
          .map((s) => ({
            ms: Math.round(s.duration),
            layoutMs: Math.round(s.forcedStyleAndLayoutDuration),
            what: `${s.invokerType} ${s.invoker} ${s.sourceFunctionName || "?"} ${(s.sourceURL || "").split("/").pop()}:${s.sourceCharPosition}`,
          }));
        const renderMs = entry.renderStart ? Math.round(entry.startTime + entry.duration - entry.renderStart) : 0;
        long.push({ atMs: Math.round(entry.startTime - t0), ms: Math.round(entry.duration), renderMs, scripts });
      }
    }).observe({ type: "long-animation-frame" });
  } catch {}
  window.__measure = {
    start() {
      frames = [];
      tasks = [];
      long = [];
      t0 = performance.now();
      on = true;
    },
    stop() {
      on = false;
      return { frames, tasks, long };
    },
  };
};
// The count the table's "全部 (N)" shows.
const shownCount = () => {
  const m = /全部 \((\d+)\)/.exec(document.body.innerText);
  return m ? Number(m[1]) : -1;
};

const before = await run("no page", null);

// Chromium on cores of its own.
const chromiumWrapper = join(work, "chromium");
writeFileSync(chromiumWrapper, `#!/bin/sh\nexec ${PINNED ? `taskset -c ${PAGE_CORES} ` : ""}/usr/bin/chromium "$@"\n`, { mode: 0o755 });
process.env.VANTREL_CHROMIUM = chromiumWrapper;
const page = await barePage({ width: 1600, height: 1000 });
await page.addInitScript(watchFrames);
await page.goto(vantrel.pageUrl());
await page.waitFor("[data-testid=session-table-scroll]");
await pause(2000);
const withPage = await run("main screen open", page);
// The table's count beside the database's: a second after the load's end, and
// when they last differed (up to 10 s).
const counts = { shown: await page.evaluate(shownCount), stored: rowsInDatabase(), equalAfterMs: null };
const countStart = Date.now();
while (Date.now() - countStart < 10000) {
  const shown = await page.evaluate(shownCount);
  if (shown === rowsInDatabase()) {
    counts.equalAfterMs = 1000 + Date.now() - countStart;
    break;
  }
  await pause(100);
}
await page.close();
await pause(2000);
const lostWithPage = vantrel.eventsLost();
const after = await run("no page again", null);

// The two forms in one run: one socket, two subscriptions, the text pushed to each.
async function formsRun() {
  step(`event forms: ${Math.max(1, Math.round(SECONDS / 2))} s of load`);
  const socket = new WebSocket(`${vantrel.url.replace(/^http/, "ws")}ipc`);
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = reject;
  });
  const pushed = { 1: 0, 2: 0 };
  socket.onmessage = (event) => {
    const m = typeof event.data === "string" ? /^\{"channel":([12]),/.exec(event.data) : null;
    if (m) pushed[m[1]] += Buffer.byteLength(event.data);
  };
  socket.send(JSON.stringify({ token: vantrel.token, window: "main" }));
  socket.send(JSON.stringify({ id: 1, cmd: "subscribe_session_events", args: { onEvent: "__CHANNEL__:1" } }));
  socket.send(JSON.stringify({ id: 2, cmd: "subscribe_session_events", args: { onEvent: "__CHANNEL__:2", form: "lean" } }));
  await pause(500);
  const rows0 = rowsInDatabase();
  await wrk(Math.max(1, Math.round(SECONDS / 2)));
  await pause(1000);
  const rows = rowsInDatabase() - rows0;
  socket.close();
  return { rows, full: rows ? pushed[1] / rows : 0, lean: rows ? pushed[2] / rows : 0 };
}
const forms = await formsRun();
const eventsLost = vantrel.eventsLost();
await vantrel.stop();

// ---- The figures ---------------------------------------------------------------------
const fmt = (x, digits = 0) => (Number.isFinite(x) ? x.toFixed(digits) : "-");
console.log(PINNED ? `pinned: proxy, nginx, wrk on ${PROXY_CORES}; Chromium on ${PAGE_CORES}` : "not pinned (fewer than 10 cores)");
console.log("run                 rps     p99 ms  CPU µs/req  bytes/session  frame p95/max ms  long tasks (n, total, max ms)");
for (const r of [before, withPage, after]) {
  const f = r.frames;
  const frameText = f ? `${fmt(percentile(f.frames, 95), 1)} / ${fmt(Math.max(...f.frames), 1)}` : "-";
  const taskText = f ? `${f.tasks.length}, ${fmt(f.tasks.reduce((a, b) => a + b, 0))}, ${fmt(Math.max(0, ...f.tasks))}` : "-";
  console.log(
    `${r.label.padEnd(18)} ${fmt(r.rps).padStart(6)} ${fmt(r.p99, 1).padStart(9)} ${fmt(r.cpuUsPerRequest).padStart(11)} ` +
      `${fmt(r.bytesPerSession).padStart(14)}  ${frameText.padStart(16)}  ${taskText}`,
  );
}
// What the page's long tasks were made of: each frame that held one (its
// start in the run, its length, the part spent drawing), and its scripts.
for (const frame of withPage.frames?.long ?? []) {
  if (frame.ms < 50) continue;
  console.log(`long frame at ${frame.atMs} ms: ${frame.ms} ms (drawing ${frame.renderMs} ms)`);
  for (const s of frame.scripts) console.log(`    ${String(s.ms).padStart(4)} ms (layout ${s.layoutMs})  ${s.what}`);
}
// Each thread group's CPU per request, and what the page adds to it.
const groups = [...new Set([before, withPage, after].flatMap((r) => Object.keys(r.threads)))].sort();
console.log("thread CPU µs/req    " + [before, withPage, after].map((r) => r.label.padStart(14)).join("") + "  page adds");
for (const name of groups) {
  const [b, w, a] = [before, withPage, after].map((r) => r.threads[name] ?? 0);
  if (Math.max(b, w, a) < 0.5) continue;
  console.log(`  ${name.padEnd(18)} ${[b, w, a].map((x) => fmt(x, 1).padStart(14)).join("")}  ${fmt(w - (b + a) / 2, 1).padStart(9)}`);
}
const baseline = (before.rps + after.rps) / 2;
const baseP99 = (before.p99 + after.p99) / 2;
console.log(
  `page open: rps ${fmt((withPage.rps / baseline) * 100, 1)} % of no page (goal ≥ 95 %), ` +
    `p99 ${fmt(withPage.p99 / baseP99, 2)}x (goal ≤ 1.5x)`,
);
console.log(
  `bytes pushed per session, one run of ${forms.rows} sessions: full form ${fmt(forms.full)}, ` +
    `lean form (the page's) ${fmt(forms.lean)}`,
);
console.log(
  `table "全部 (N)" ${counts.shown} beside ${counts.stored} in the database a second after the load; ` +
    (counts.equalAfterMs === null ? "still different 11 s after" : `equal ${counts.equalAfterMs} ms after`) +
    `; from the load's end, equal ${withPage.settled?.equalAfterMs ?? "(not within 10 s)"} ms after (goal ≤ 1000)`,
);
console.log(
  `live events lost to lag: ${lostWithPage} until the page closed (goal 0), ` +
    `${eventsLost - lostWithPage} in the two forms' run (a reader in this script)`,
);
// Whatever the page or the sockets left open, the run is over.
process.exit(0);
