// The session screen under load, in Chromium against the real
// `vantrel --headless`, with traffic from a load client through the proxy:
//   1. live traffic at a fixed rate (2,000 sessions/s for 30 s unless
//      VANTREL_BENCH_RATE / VANTREL_BENCH_SECONDS say otherwise): how late a
//      completed session reaches the table, long tasks, the share of the main
//      thread busy and the time between frames (beside the same page with no
//      traffic);
//   2. scrolling the 2000 loaded rows while traffic runs: frame times (beside
//      the same scroll with no traffic);
//   3. typing a search over 2000 rows: time from a key to the next frame
//      (beside the same keys typed into a bare input of the same page);
//   4. selecting a row whose response is a 5 MiB JSON body: time until it is
//      shown formatted (beside parsing and formatting it in the page);
//   5. a search for one old session over a capture of 100,000 (topped up at
//      full speed after the live traffic): keystroke to its row on screen
//      (beside the backend's own answer to the same list query).
// The completion-to-row figures stand beside the same measure at a trickle
// of 50 sessions/s, taken first.
// Every page is driven over a bare DevTools pipe (cdp_pipe.mjs): a driver
// that watches the network, as playwright does, has every WebSocket frame
// copied to it, and that slows the very traffic and body being measured.
// There Chromium draws up to 60 frames a second, as on a display (playwright's
// headless shell draws 30: every frame would look 33 ms long, and every
// keystroke would wait for the next of them).
// With VANTREL_BENCH_TRACE=<dir>, performance traces of the live traffic and
// of the 5 MiB selection are written there (live.json, big-body.json; see
// trace_summary.mjs); the figures of a traced run are not comparable.
// Usage: node bench/sessions.mjs [path/to/vantrel]
import { createServer } from "node:http";
import { Agent, request } from "node:http";
import { mkdirSync } from "node:fs";
import { join } from "node:path";

import { barePage } from "./cdp_pipe.mjs";
import { freePort, median, percentile, recordLoopback, repo, startVantrel } from "./ui_common.mjs";

const binary = process.argv[2] ?? join(repo, "build/apps/desktop/vantrel");
const RATE = Number(process.env.VANTREL_BENCH_RATE ?? 2000);
const SECONDS = Number(process.env.VANTREL_BENCH_SECONDS ?? 30);
const TRACE_DIR = process.env.VANTREL_BENCH_TRACE ?? "";
const t00 = Date.now();
const step = (what) => console.error(`[${((Date.now() - t00) / 1000).toFixed(1)} s] ${what}`);
if (TRACE_DIR) mkdirSync(TRACE_DIR, { recursive: true });

// What the page shows (the session screen's own markup).
const SEL = {
  row: "[data-testid=request-table] [data-session-id]",
  search: 'input[placeholder="搜索URL或路径..."]',
  scroller: "[data-testid=session-table-scroll]",
  responseBody: "[data-testid=response-panel]",
};

// ---- The origin ---------------------------------------------------------------------
const big = (() => {
  const items = [];
  let size = 0;
  for (let i = 0; size < 5 * 1024 * 1024 - 200; i++) {
    const item = { id: i, name: `item number ${i}`, tags: ["alpha", "beta", "gamma"], value: i * 1.5 };
    size += JSON.stringify(item).length + 1;
    items.push(item);
  }
  return JSON.stringify({ bench_first_key: true, items });
})();
const origin = createServer((req, res) => {
  if (req.url === "/big.json") {
    res.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(big) });
    res.end(big);
    return;
  }
  const body = `{"ok":true,"path":"${req.url}"}`;
  res.writeHead(200, { "content-type": "application/json", "content-length": body.length });
  res.end(body);
});
await new Promise((r) => origin.listen(0, "127.0.0.1", r));
const originPort = origin.address().port;

const vantrel = await startVantrel(binary, { proxyPort: await freePort() });
await recordLoopback(vantrel);

// ---- The load client ----------------------------------------------------------------
const agent = new Agent({ keepAlive: true, maxSockets: 64 });
let seq = 0;
// `onWritten` is told when the request has gone out on its socket: with
// every pooled socket busy, a request waits in the agent first.
function one(path, onWritten) {
  return new Promise((resolve) => {
    const req = request(
      {
        host: "127.0.0.1",
        port: vantrel.proxyPort,
        method: "GET",
        path: `http://127.0.0.1:${originPort}${path}`,
        headers: { host: `127.0.0.1:${originPort}` },
        agent,
      },
      (res) => {
        res.resume();
        res.on("end", () => resolve({ ok: res.statusCode === 200, at: Date.now() }));
      },
    );
    if (onWritten) req.on("finish", () => onWritten(Date.now()));
    req.on("error", () => resolve({ ok: false, at: Date.now() }));
    req.end();
  });
}
// When each /r/<n> went out to the proxy, by its number. Not in the order of
// the numbers: a request waits in the agent until one of its sockets is free,
// and at full load that wait reaches seconds.
const wroteAt = [];
const madeAt = [];
// Sends `rate` requests a second for `seconds`, each to /r/<n>; resolves with
// the completion time of every request by its number.
async function traffic(rate, seconds) {
  const done = new Map();
  const pending = [];
  const tickMs = 10;
  const perTick = rate / (1000 / tickMs);
  const start = Date.now();
  let sent = 0;
  await new Promise((resolve) => {
    const timer = setInterval(() => {
      const elapsed = Date.now() - start;
      if (elapsed >= seconds * 1000) {
        clearInterval(timer);
        resolve();
        return;
      }
      const due = Math.floor((elapsed / tickMs + 1) * perTick);
      for (; sent < due; sent++) {
        const n = seq++;
        madeAt[n] = Date.now();
        pending.push(one(`/r/${n}`, (at) => (wroteAt[n] = at)).then((r) => r.ok && done.set(n, r.at)));
      }
    }, tickMs);
  });
  await Promise.all(pending);
  return { done, seconds: (Date.now() - start) / 1000 };
}

// ---- The page -----------------------------------------------------------------------
// What the page watches: the first sight of each session's row, and long tasks.
const watchRows = () => {
  // First sight of each /r/<n> in the page, in the clock of Date.now(): the
  // start of the frame after the one whose DOM first held it (so it has been
  // painted).
  const seen = new Map();
  window.__seen = seen;
  let fresh = [];
  const stamp = () => {
    const at = performance.timeOrigin + performance.now();
    for (const n of fresh) if (!seen.has(n)) seen.set(n, at);
    fresh = [];
  };
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
  }).observe({ type: "longtask", buffered: true });
  const look = (node) => {
    const text = node.textContent;
    if (!text || text.indexOf("/r/") < 0) return;
    if (fresh.length === 0) requestAnimationFrame(stamp);
    for (const m of text.matchAll(/\/r\/(\d+)/g)) if (!seen.has(+m[1])) fresh.push(+m[1]);
  };
  const start = () =>
    new MutationObserver((records) => {
      for (const record of records) {
        if (record.type === "characterData") look(record.target);
        else for (const node of record.addedNodes) look(node);
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  if (document.body) start();
  else document.addEventListener("DOMContentLoaded", start);
};
const VIEWPORT = { width: 1600, height: 2400 };

// 1. Idle, then live traffic, on a page driven over a bare DevTools pipe (see
// cdp_pipe.mjs: playwright would have every WebSocket frame copied to it).
step("live traffic");
const bare = await barePage(VIEWPORT);
await bare.addInitScript(watchRows);
await bare.goto(vantrel.pageUrl());
await bare.waitFor(SEL.scroller);
await bare.cdp.send("Performance.enable");
const taskSeconds = async () => (await bare.cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;

async function busyShare(work) {
  const t0 = await taskSeconds();
  const w0 = Date.now();
  const result = await work();
  const busy = (await taskSeconds()) - t0;
  return { share: busy / ((Date.now() - w0) / 1000), result };
}

// The time between frames, as the page draws them (a frame is asked for
// every frame, so every one is seen).
const startFrames = () =>
  bare.evaluate(() => {
    window.__liveFrames = [];
    let last = performance.now();
    const tick = (t) => {
      window.__liveFrames.push(t - last);
      last = t;
      window.__liveRaf = requestAnimationFrame(tick);
    };
    window.__liveRaf = requestAnimationFrame(tick);
  });
const stopFrames = () =>
  bare.evaluate(() => {
    cancelAnimationFrame(window.__liveRaf);
    return window.__liveFrames.slice(2);
  });
await startFrames();
const idle = await busyShare(() => new Promise((r) => setTimeout(r, 3000)));
const idleFrames = await stopFrames();
// The session the search of step 5 looks for, older than everything after it.
await one("/needle-bench/old");
// The trickle: the same road with nothing else on it.
step("trickle");
const trickle = await traffic(50, 5);
await bare.evaluate(() => (window.__longTasks.length = 0));
const liveTrace = TRACE_DIR ? await bare.startTrace() : null;
await startFrames();
const live = await busyShare(() => traffic(RATE, SECONDS));
const liveFrames = await stopFrames();
if (liveTrace) await liveTrace.stop(join(TRACE_DIR, "live.json"));
// A few requests after the traffic, outside the figures, so that the last
// sessions too have later rows to show that they reached the table.
for (let i = 0; i < 3; i++) {
  await new Promise((r) => setTimeout(r, 100));
  const n = seq++;
  madeAt[n] = Date.now();
  await one(`/r/${n}`, (at) => (wroteAt[n] = at));
}
await new Promise((r) => setTimeout(r, 1000));
const { done } = live.result;
const seen = new Map(await bare.evaluate(() => [...window.__seen.entries()]));
// New rows enter at the top and, at this rate, leave the screen within a
// frame or two, so a row can be in the table without ever being drawn. The
// events come in order on one channel: once the table shows a session that
// went out to the proxy after session n completed, it has taken in n's
// completion too. So n is in the table from the first sight of n itself or of
// any session written to the proxy more than ORDER_SLACK_MS after n completed
// (the slack covers the proxy publishing a completion a little after the
// client has read the response's end; a wider slack only makes the figure
// later). The time a request was written counts, not the time it was made:
// one made after n completed may wait in the agent for a socket for seconds,
// and its row then says nothing about when n's completion arrived.
const ORDER_SLACK_MS = 50;
const byWrite = [];
for (let n = 0; n < seq; n++) if (wroteAt[n] !== undefined) byWrite.push(n);
byWrite.sort((a, b) => wroteAt[a] - wroteAt[b]);
const firstSeenFrom = new Array(byWrite.length + 1).fill(Infinity);
for (let i = byWrite.length - 1; i >= 0; i--) firstSeenFrom[i] = Math.min(firstSeenFrom[i + 1], seen.get(byWrite[i]) ?? Infinity);
const firstWrittenAfter = (t) => {
  let lo = 0;
  let hi = byWrite.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (wroteAt[byWrite[mid]] > t) hi = mid;
    else lo = mid + 1;
  }
  return lo;
};
function lateness(completed) {
  const late = [];
  let missing = 0;
  let seenThemselves = 0;
  for (const [n, at] of completed) {
    const own = seen.get(n) ?? Infinity;
    if (own !== Infinity) seenThemselves++;
    const shown = Math.min(own, firstSeenFrom[firstWrittenAfter(at + ORDER_SLACK_MS)]);
    if (shown === Infinity) missing++;
    else late.push(Math.max(0, shown - at));
  }
  return { late, missing, seenThemselves };
}
const { late, missing, seenThemselves } = lateness(done);
const trickleLate = lateness(trickle.done).late;
const longTasks = await bare.evaluate(() => window.__longTasks);
await bare.close();

// The capture topped up to 100,000 sessions for step 5, as fast as the load
// client goes, and stored.
const CAPTURE = 100000;
const listTotal = async () => (await vantrel.call("list_sessions", { filter: { page: 1, page_size: 1 } })).total;
step("topping up the capture");
for (let stored = await listTotal(); stored < CAPTURE; stored = await listTotal()) {
  if (stored + 1000 < CAPTURE) await traffic(4000, Math.max(1, Math.ceil((CAPTURE - stored) / 4000)));
  else await new Promise((r) => setTimeout(r, 500));
}
const captured = await listTotal();

// 2-5 on a fresh page, with the rows the traffic left.
const page = await barePage(VIEWPORT);
await page.goto(vantrel.pageUrl());
await page.waitFor(SEL.scroller);
await page.waitFor(SEL.row);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// 2. Scrolling the loaded rows, with and without traffic: the time between
// frames while the wheel turns.
async function scrollFrames(withTraffic) {
  const box = await page.evaluate((selector) => {
    const r = document.querySelector(selector).getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + Math.min(r.height / 2, 400) };
  }, SEL.scroller);
  await page.cdp.send("Input.dispatchMouseEvent", { type: "mouseMoved", x: box.x, y: box.y });
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    const tick = (t) => {
      window.__frames.push(t - last);
      last = t;
      if (window.__frames.length < 1000000) window.__rafId = requestAnimationFrame(tick);
    };
    window.__rafId = requestAnimationFrame(tick);
  });
  const load = withTraffic ? traffic(RATE, 6) : Promise.resolve();
  for (let i = 0; i < 120; i++) {
    await page.wheel(box.x, box.y, i < 60 ? 400 : -400);
    await pause(16);
  }
  await load;
  return page.evaluate(() => {
    cancelAnimationFrame(window.__rafId);
    return window.__frames.slice(2);
  });
}
step("scrolling");
const scrollQuiet = await scrollFrames(false);
const scrollLive = await scrollFrames(true);

// 3. Typing a search over the loaded rows, beside a bare input.
async function keystrokes(selector, text) {
  await page.click(selector);
  const times = [];
  for (const key of text) {
    const ms = await page.evaluate(
      (k) =>
        new Promise((resolve) => {
          const target = document.activeElement;
          const t0 = performance.now();
          // The key as the user types it: the input's value changes and its
          // handlers run; the time ends at the frame after.
          const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
          setter.call(target, target.value + k);
          target.dispatchEvent(new Event("input", { bubbles: true }));
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
        }),
      key,
    );
    times.push(ms);
  }
  return times;
}
const setSearch = (value) =>
  page.evaluate(
    ({ selector, value }) => {
      const input = document.querySelector(selector);
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    },
    { selector: SEL.search, value },
  );
step("search");
const rowsBeforeSearch = await page.evaluate((selector) => document.querySelector(selector)?.getAttribute("data-row-count"), SEL.scroller);
const searchTimes = await keystrokes(SEL.search, "r/1999");
await page.evaluate(() => {
  const input = document.createElement("input");
  input.id = "bench-bare-input";
  input.style.position = "fixed";
  input.style.top = "0";
  document.body.appendChild(input);
});
const bareTimes = await keystrokes("#bench-bare-input", "r/1999");
await page.evaluate(() => document.getElementById("bench-bare-input").remove());

// 5. The search for the oldest session over the whole capture: the
// keystroke that completes the text, until its row is on screen.
step("search over the capture");
await setSearch("");
await pause(500);
const captureSearch = [];
const backendAnswer = [];
const QUESTION = "needle-bench";
let captureError = "";
try {
  for (let i = 0; i < 5; i++) {
    await setSearch("");
    await page.waitForFunction((sel) => document.querySelectorAll(sel).length > 20, SEL.row, 10000, "the rows back");
    captureSearch.push(
      await page.evaluate(
        ({ selector, row, text }) =>
          new Promise((resolve, reject) => {
            const input = document.querySelector(selector);
            const t0 = performance.now();
            Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
            input.dispatchEvent(new Event("input", { bubbles: true }));
            const look = () => {
              const found = [...document.querySelectorAll(row)].some((r) => r.textContent.includes("/needle-bench/old"));
              if (found) requestAnimationFrame(() => resolve(performance.now() - t0));
              else if (performance.now() - t0 > 10000) reject(new Error("the row never showed"));
              else requestAnimationFrame(look);
            };
            look();
          }),
        { selector: SEL.search, row: SEL.row, text: QUESTION },
      ),
    );
    const t0 = performance.now();
    const answer = await vantrel.call("list_sessions", {
      filter: { page: 1, page_size: 200, sort_by: "created_at", sort_order: "desc" },
      query: { search: QUESTION },
    });
    backendAnswer.push(performance.now() - t0);
    if (answer.total !== 1) throw new Error(`the capture holds ${answer.total} sessions for "${QUESTION}"`);
  }
} catch (error) {
  captureError = String(error.message ?? error).split("\n")[0];
}
await setSearch("");

// 4. A 5 MiB JSON response, selected.
step("5 MiB body");
let bigMs = NaN;
let bareBigMs = NaN;
let bigError = "";
try {
  await setSearch("");
  await one("/big.json");
  await setSearch("big.json");
  // The row, and later the response panel's Body tab, get a mark to click.
  const mark = (find, what) => page.waitForFunction(find, SEL, 30000, what);
  await mark((sel) => {
    const row = [...document.querySelectorAll(sel.row)].find((r) => r.textContent.includes("big.json"));
    if (row) row.setAttribute("data-bench-target", "row");
    return !!row;
  }, "the big.json row");
  const bigTrace = TRACE_DIR ? await page.startTrace() : null;
  const t0 = Date.now();
  await page.click("[data-bench-target=row]");
  // The response panel opens on its headers; the body is one tab away.
  await mark((sel) => {
    const tab = [...document.querySelectorAll(`${sel.responseBody} [role=tab]`)].find((t) => t.textContent.trim().startsWith("Body"));
    if (tab) tab.setAttribute("data-bench-target", "tab");
    return !!tab;
  }, "the response's Body tab");
  await page.click("[data-bench-target=tab]");
  // Formatted: the first key shows on a line of its own.
  await page.waitForFunction(
    (selector) => {
      const panel = document.querySelector(selector);
      return !!panel && /\n?\s*"bench_first_key":\s*true,?\s*$/m.test(panel.innerText.replace(/\u00a0/g, " "));
    },
    SEL.responseBody,
    30000,
    "the formatted body",
  );
  bigMs = Date.now() - t0;
  if (bigTrace) await bigTrace.stop(join(TRACE_DIR, "big-body.json"));
  bareBigMs = await page.evaluate((text) => {
    const t = performance.now();
    JSON.stringify(JSON.parse(text), null, 2);
    return performance.now() - t;
  }, big);
} catch (error) {
  bigError = String(error.message ?? error).split("\n")[0];
}

await page.close();
agent.destroy();
origin.close();
await vantrel.stop();

const row = (name, value, base, goal) => console.log(`${name.padEnd(52)} ${String(value).padStart(12)} ${String(base).padStart(18)}   ${goal}`);
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : "n/a");
console.log(`${"".padEnd(52)} ${"vantrel".padStart(12)} ${"baseline".padStart(18)}   goal`);
row(`sessions completed (${RATE}/s for ${SECONDS} s)`, done.size, `rows at start ${rowsBeforeSearch}`, "");
row("completion to table, p90 (ms)", f1(percentile(late, 90)), `at 50/s ${f1(percentile(trickleLate, 90))}`, "<= 150 ms");
row("completion to table, p95 (ms)", f1(percentile(late, 95)), `median ${f1(median(late))}`, "<= 500 ms for every session");
row("completion to table, max (ms); not shown", `${f1(Math.max(...late))}; ${missing}`, `drawn themselves ${seenThemselves}`, "max <= 500, none missing");
const agentWait = [];
for (const n of done.keys()) if (wroteAt[n] !== undefined) agentWait.push(wroteAt[n] - madeAt[n]);
row("load client: request made to written, p95 (ms)", f1(percentile(agentWait, 95)), `median ${f1(median(agentWait))}`, "");
row("longest main-thread task under traffic (ms)", f1(Math.max(0, ...longTasks)), `${longTasks.length} over 50 ms`, "none over 50 ms");
row("main thread busy under traffic (%)", f1(live.share * 100), `idle ${f1(idle.share * 100)}`, "< 50 %");
row("frame time p95 under traffic (ms)", f1(percentile(liveFrames, 95)), `idle ${f1(percentile(idleFrames, 95))}`, "<= 20 ms");
row("scroll frame time p95, with traffic (ms)", f1(percentile(scrollLive, 95)), `quiet ${f1(percentile(scrollQuiet, 95))}`, "<= 20 ms");
row("search keystroke to frame, median / max (ms)", `${f1(median(searchTimes))} / ${f1(Math.max(...searchTimes))}`, `bare ${f1(median(bareTimes))}`, "<= 16 ms");
row(
  `search over ${captured} sessions, keystroke to row, median / max (ms)`,
  captureError ? `failed: ${captureError}` : `${f1(median(captureSearch))} / ${f1(Math.max(...captureSearch))}`,
  `list_sessions ${f1(median(backendAnswer))}`,
  "<= 300 ms",
);
row("5 MiB JSON response selected to formatted (ms)", bigError ? `failed: ${bigError}` : bigMs, `parse+format ${f1(bareBigMs)}`, "<= 1500 ms");
