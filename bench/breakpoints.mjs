// The breakpoints window in Chromium against the real `vantrel --headless`,
// with requests sent through the proxy by a raw socket client:
//   1. a held request's hit on screen: from the request written to the proxy
//      to its card drawn in the window (beside the same request with no
//      breakpoint, written to the proxy until it reaches the origin);
//   2. "continue": from the click on "放行（不修改）" to the request reaching the
//      origin (beside the same request with no breakpoint, as in 1);
//   3. 100 hits held at once: selecting a card, editing the headers and
//      answering with "提交修改", each from the click or key to its effect on
//      screen (beside the same actions with two hits held).
// Usage: node bench/breakpoints.mjs [path/to/vantrel]
import { createServer } from "node:http";
import { connect } from "node:net";
import { join } from "node:path";

import { freePort, launchChromium, median, percentile, recordLoopback, repo, startVantrel } from "./ui_common.mjs";

const binary = process.argv[2] ?? join(repo, "build/apps/desktop/vantrel");
const ROUNDS = Number(process.env.VANTREL_BENCH_ROUNDS ?? 20);
const HELD = 100;
const now = () => performance.timeOrigin + performance.now();

// ---- The origin: when each request arrived ------------------------------------------
const arrivals = new Map();
const origin = createServer((req, res) => {
  arrivals.set(req.url, now());
  res.writeHead(200, { "content-type": "text/plain", "content-length": 2 });
  res.end("ok");
});
await new Promise((r) => origin.listen(0, "127.0.0.1", r));
const originPort = origin.address().port;
const originUrl = (path) => `http://127.0.0.1:${originPort}${path}`;
async function arrivalOf(path) {
  for (let i = 0; i < 2000 && !arrivals.has(path); i++) await new Promise((r) => setTimeout(r, 1));
  if (!arrivals.has(path)) throw new Error(`the origin never saw ${path}`);
  return arrivals.get(path);
}

const vantrel = await startVantrel(binary, { proxyPort: await freePort() });
await recordLoopback(vantrel);
await vantrel.call("update_breakpoint_runtime_config", { config: { max_pending: HELD + 20 } });
await vantrel.call("upsert_forward_rule_config", {
  rule: {
    id: "bench_bp",
    description: "bench breakpoint",
    enabled: true,
    stopAfterMatched: false,
    match: { domain: { type: "exact", value: "127.0.0.1" }, path: { type: "exact", value: "/held" } },
    actions: [{ type: "breakpoint", id: null, enabled: true, mode: "request", timeoutSec: 120, condition: null, priority: null, preset: null }],
  },
});

// One request written to the proxy on a socket of its own; resolves with the
// moment it was written, and `done` once the answer came (or the socket closed).
function send(path) {
  return new Promise((resolveWritten) => {
    const socket = connect(vantrel.proxyPort, "127.0.0.1");
    const done = new Promise((resolveDone) => {
      socket.on("data", () => socket.end());
      socket.on("close", resolveDone);
      socket.on("error", resolveDone);
    });
    socket.on("connect", () => {
      socket.write(`GET ${originUrl(path)} HTTP/1.1\r\nHost: 127.0.0.1:${originPort}\r\nConnection: close\r\n\r\n`);
      resolveWritten({ at: now(), done });
    });
  });
}

// ---- The window ----------------------------------------------------------------------
const browser = await launchChromium();
const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
const page = await context.newPage();
// The page's socket, watched: when a hit's message arrived and when a
// decision left, to split each figure into the page's share and the rest.
await page.addInitScript(() => {
  const send = WebSocket.prototype.send;
  window.__marks = { hitArrived: new Map(), decisionSent: null };
  WebSocket.prototype.send = function (data) {
    if (typeof data === "string" && data.includes("resolve_breakpoint")) window.__marks.decisionSent = performance.timeOrigin + performance.now();
    return send.call(this, data);
  };
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (event) => {
        if (typeof event.data !== "string" || !event.data.includes('"type":"Hit"')) return;
        const url = /"url":"([^"]+)"/.exec(event.data);
        if (url) window.__marks.hitArrived.set(url[1], performance.timeOrigin + performance.now());
      });
    }
  };
});
await page.goto(vantrel.pageUrl("breakpoints", "/breakpoints"));
await page.getByText("暂无断点").waitFor();

// In the page: the moment a card for `url` is drawn.
const cardDrawn = (url) =>
  page.evaluate(
    (url) =>
      new Promise((resolve) => {
        const seen = () => [...document.querySelectorAll(".bp-card")].some((card) => card.textContent.includes(url));
        if (seen()) return resolve(performance.timeOrigin + performance.now());
        const observer = new MutationObserver(() => {
          if (!seen()) return;
          observer.disconnect();
          resolve(performance.timeOrigin + performance.now());
        });
        observer.observe(document.body, { subtree: true, childList: true, characterData: true });
      }),
    url,
  );

// In the page: the moment of the last click.
await page.evaluate(() => {
  document.addEventListener("click", () => (window.__clickedAt = performance.timeOrigin + performance.now()), true);
});

const hitLatency = [];
const continueLatency = [];
const plainLatency = [];
const hitInPage = [];
const continueInPage = [];
for (let i = 0; i < ROUNDS; i++) {
  // Baseline: the same request, no breakpoint.
  const plainPath = `/plain?round=${i}`;
  const plain = await send(plainPath);
  plainLatency.push((await arrivalOf(plainPath)) - plain.at);
  await plain.done;

  const path = `/held?round=${i}`;
  const drawn = cardDrawn(originUrl(path));
  const held = await send(path);
  const drawnAt = await drawn;
  hitLatency.push(drawnAt - held.at);
  hitInPage.push(drawnAt - (await page.evaluate((url) => window.__marks.hitArrived.get(url), originUrl(path))));
  await page.getByRole("button", { name: "更多操作" }).click();
  await page.getByRole("menuitem", { name: /放行（不修改）/ }).click();
  const reached = await arrivalOf(path);
  const { clickedAt, sentAt } = await page.evaluate(() => ({ clickedAt: window.__clickedAt, sentAt: window.__marks.decisionSent }));
  continueLatency.push(reached - clickedAt);
  continueInPage.push(sentAt - clickedAt);
  await held.done;
  await page.getByText("暂无断点").waitFor();
}

// ---- Many held at once ---------------------------------------------------------------
// Each action timed in the page, from its event to the change on screen.
async function timeSelect(index) {
  return page.evaluate(
    (index) =>
      new Promise((resolve) => {
        // A card other than the one shown.
        const others = [...document.querySelectorAll('.bp-card[aria-pressed="false"]')];
        const card = others[index % others.length];
        const id = card.getAttribute("data-hit-id");
        const start = performance.now();
        const check = () => document.querySelector(`.bp-detail[data-hit-id="${id}"]`) !== null;
        const observer = new MutationObserver(() => {
          if (!check()) return;
          observer.disconnect();
          resolve(performance.now() - start);
        });
        observer.observe(document.body, { subtree: true, childList: true, attributes: true });
        card.click();
        if (check()) {
          observer.disconnect();
          resolve(performance.now() - start);
        }
      }),
    index,
  );
}

async function timeEdit(key) {
  const box = page.getByRole("textbox", { name: "请求头 Headers（可编辑）" });
  await box.focus();
  await box.press("End");
  // From the key to the frame after the edited text was taken in.
  await page.evaluate(() => {
    const target = document.activeElement;
    window.__editMs = null;
    document.addEventListener(
      "keydown",
      () => {
        const start = performance.now();
        target.addEventListener("input", () => requestAnimationFrame(() => (window.__editMs = performance.now() - start)), { once: true });
      },
      { capture: true, once: true },
    );
  });
  await page.keyboard.type(key);
  await page.waitForFunction(() => window.__editMs !== null);
  return page.evaluate(() => window.__editMs);
}

async function timeSubmit() {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const detail = document.querySelector(".bp-detail");
        const id = detail.getAttribute("data-hit-id");
        const button = [...document.querySelectorAll("button")].find((b) => b.textContent === "提交修改");
        const start = performance.now();
        const gone = () => document.querySelector(`.bp-card[data-hit-id="${id}"]`) === null;
        const observer = new MutationObserver(() => {
          if (!gone()) return;
          observer.disconnect();
          resolve(performance.now() - start);
        });
        observer.observe(document.body, { subtree: true, childList: true });
        button.click();
      }),
  );
}

async function actions(count, rounds) {
  const sockets = [];
  for (let i = 0; i < count; i++) sockets.push(await send(`/held?many=${count}-${i}`));
  await page.getByText(`待处理断点, 共 ${count} 条`).waitFor({ timeout: 30000 });
  const select = [];
  const edit = [];
  const submit = [];
  for (let r = 0; r < rounds; r++) {
    select.push(await timeSelect(r * 7919));
    edit.push(await timeEdit("x"));
    submit.push(await timeSubmit());
  }
  // The rest go.
  for (const hit of await vantrel.call("get_pending_breakpoint_hits")) {
    await vantrel.call("resolve_breakpoint", { decision: { hit_id: hit.hit_id, action: "continue", patch: null } });
  }
  await Promise.all(sockets.map((s) => s.done));
  await page.getByText("暂无断点").waitFor();
  return { select, edit, submit };
}

const few = { select: [], edit: [], submit: [] };
for (let r = 0; r < 10; r++) {
  const round = await actions(2, 1);
  for (const key of Object.keys(few)) few[key].push(...round[key]);
}
const many = await actions(HELD, 20);

// ---- Figures -------------------------------------------------------------------------
const ms = (v) => `${v.toFixed(1)} ms`;
const row = (name, value, base, goal) => console.log(`${name.padEnd(58)} ${value.padStart(12)} ${base.padStart(14)}   ${goal}`);
console.log(`${"".padEnd(58)} ${"vantrel".padStart(12)} ${"baseline".padStart(14)}   goal`);
row("hit on screen after the request reached the proxy, median", ms(median(hitLatency)), ms(median(plainLatency)), "");
row("hit on screen after the request reached the proxy, p95", ms(percentile(hitLatency, 95)), ms(percentile(plainLatency, 95)), "");
row("hit on screen after the request reached the proxy, max", ms(Math.max(...hitLatency)), ms(Math.max(...plainLatency)), "<= 200 ms");
row("  of which in the page (message arrived to card drawn), median", ms(median(hitInPage)), "", "");
row("continue click to the origin, median", ms(median(continueLatency)), ms(median(plainLatency)), "");
row("continue click to the origin, p95", ms(percentile(continueLatency, 95)), ms(percentile(plainLatency, 95)), "");
row("continue click to the origin, max", ms(Math.max(...continueLatency)), ms(Math.max(...plainLatency)), "<= 50 ms");
row("  of which in the page (click to the decision sent), median", ms(median(continueInPage)), "", "");
for (const [key, label] of [
  ["select", "select a card until its detail shows"],
  ["edit", "a key in the headers until the next frame"],
  ["submit", "提交修改 until the hit leaves the list"],
]) {
  row(`${HELD} held: ${label}, p95`, ms(percentile(many[key], 95)), ms(percentile(few[key], 95)), "");
  row(`${HELD} held: ${label}, max`, ms(Math.max(...many[key])), ms(Math.max(...few[key])), "<= 100 ms");
}
console.log(`(baselines: 1-2 the same request without a breakpoint, proxy to origin; 3 the same actions with 2 hits held; ${ROUNDS} rounds)`);

await browser.close();
await vantrel.stop();
origin.close();
