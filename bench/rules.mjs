// The rule list's figures in Chromium against the real `vantrel --headless`,
// each beside a baseline measured in the same run:
//   - opening the rules dialog on a list of 1,000 rules, from the click to the
//     first painted rows, beside the same with one rule;
//   - a drag reorder: the main thread's busy time per pointer-move frame while
//     a rule is dragged over the list, beside the same pointer path without a
//     drag, and the longest frame interval of each;
//   - saving a rule in the editor: from the click on "保存" to the first
//     request through the proxy that meets the change, beside the same change
//     written straight through the rule command;
//   - moving one rule above its neighbour, by drag and by keyboard, with 1,000
//     rules beside the same move with 10: the main thread's busy time per
//     frame from the pick-up to the frame after the drop, its longest task,
//     and from the drop to the first request through the proxy that the moved
//     rule answers.
// Usage: node bench/rules.mjs [path/to/vantrel]
import { request as httpRequest, createServer } from "node:http";
import { join } from "node:path";

import { freePort, launchChromium, median, percentile, recordLoopback, repo, startVantrel } from "./ui_common.mjs";

const binary = process.argv[2] ?? join(repo, "build/apps/desktop/vantrel");
const OPEN_RUNS = 7;
const MOVES = 120;
const SAVE_RUNS = 7;

const rule = (i) => ({
  id: `bench_${i}`,
  description: `bench rule ${i}`,
  enabled: true,
  match: { domains: [{ type: "exact", value: `h${i}.bench.test` }], path: { type: "exact", value: `/p/${i}` } },
  actions: [
    { type: "modify_request", id: `m${i}`, enabled: true, operations: [{ type: "set_request_headers", entries: [{ key: "x-b", value: String(i) }] }] },
    { type: "delay_response", id: `d${i}`, enabled: true, delayMs: 10 },
  ],
});

const vantrel = await startVantrel(binary, { proxyPort: await freePort() });
const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
page.on("crash", () => console.error("page crashed"));
page.on("pageerror", (e) => console.error("page error", e.message));
await page.goto(vantrel.pageUrl());
await page.getByRole("banner").getByRole("button", { name: "Rules", exact: true }).waitFor();

// From the click on "Rules" to the frame after the first row and the count are in the page.
async function openOnce(count) {
  const ms = await page.evaluate(async (expected) => {
    const button = [...document.querySelectorAll("header button.toolbar-badge")].find((b) => b.textContent?.trim() === "Rules");
    const start = performance.now();
    button.click();
    await new Promise((resolve) => {
      const check = () => {
        const rows = document.querySelectorAll('[data-testid="rule-row"]').length;
        const counted = document.body.textContent?.includes(`${expected} 条规则`);
        if (rows > 0 && counted) resolve();
        else requestAnimationFrame(check);
      };
      check();
    });
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return performance.now() - start;
  }, count);
  await page.keyboard.press("Escape");
  await page.getByTestId("rules-dialog").waitFor({ state: "detached" });
  return ms;
}

async function openTimes(count) {
  await vantrel.call("update_forward_rules_config", { rules: Array.from({ length: count }, (_, i) => rule(i)) });
  // The program's built-in rule is listed too.
  const listed = (await vantrel.call("get_forward_rules_config")).length;
  await openOnce(listed); // the first open also loads the dialog's code
  const times = [];
  for (let i = 0; i < OPEN_RUNS; i++) times.push(await openOnce(listed));
  return times;
}

const openBase = await openTimes(1);
const openMany = await openTimes(1000);

// One pointer path over the list, a frame per step; with `drag` the pointer
// holds the first row's handle.
const cdp = await page.context().newCDPSession(page);
await cdp.send("Performance.enable");
async function taskTime() {
  const { metrics } = await cdp.send("Performance.getMetrics");
  return metrics.find((m) => m.name === "TaskDuration").value * 1000;
}

async function pointerPath(drag) {
  await page.getByRole("banner").getByRole("button", { name: "Rules", exact: true }).click();
  await page.getByTestId("rules-dialog").getByRole("navigation").getByRole("button", { name: "转发规则", exact: true }).click();
  await page.getByText(/^100\d 条规则$/).waitFor();
  const handle = page.locator('[data-testid="rule-row"][data-rule-id="bench_0"]').getByRole("button", { name: /^拖动排序/ });
  const box = await handle.boundingBox();
  const list = await page.getByRole("list", { name: "转发规则" }).boundingBox();
  const x = box.x + box.width / 2;
  const y0 = box.y + box.height / 2;
  const y1 = list.y + list.height - 20;
  await page.mouse.move(x, y0);
  if (drag) {
    await page.mouse.down();
    await page.mouse.move(x, y0 + 8);
  }
  await page.evaluate(() => {
    window.__gaps = [];
    let last = performance.now();
    const tick = (now) => {
      window.__gaps.push(now - last);
      last = now;
      if (window.__gaps.length < 100000) window.__raf = requestAnimationFrame(tick);
    };
    window.__raf = requestAnimationFrame(tick);
  });
  const before = await taskTime();
  for (let i = 0; i < MOVES; i++) {
    const t = i / (MOVES - 1);
    await page.mouse.move(x, y0 + 8 + (y1 - y0 - 8) * t);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  }
  const after = await taskTime();
  const gaps = await page.evaluate(() => {
    cancelAnimationFrame(window.__raf);
    return window.__gaps.slice(1);
  });
  if (drag) {
    // Dropping back where it started leaves the order as it was.
    await page.keyboard.press("Escape");
    await page.mouse.up();
  }
  await page.keyboard.press("Escape");
  await page.getByTestId("rules-dialog").waitFor({ state: "detached" });
  // The page.evaluate round trips themselves are part of both paths alike.
  // Busy time spread over the frames drawn meanwhile; a frame is late when
  // it came more than a frame and a half after the one before.
  return {
    perFrame: (after - before) / gaps.length,
    p95Gap: percentile(gaps, 95),
    maxGap: Math.max(...gaps),
    late: gaps.filter((gap) => gap > 25).length,
    frames: gaps.length,
  };
}

const hover = await pointerPath(false);
const dragged = await pointerPath(true);

// A local origin that keeps the last value of the header the rule sets.
let lastHeader = null;
const origin = createServer((req, res) => {
  lastHeader = req.headers["x-bench"] ?? null;
  res.end("ok");
});
await new Promise((r) => origin.listen(0, "127.0.0.1", r));
const originPort = origin.address().port;
await recordLoopback(vantrel);

function throughProxy() {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: "127.0.0.1", port: vantrel.proxyPort, path: `http://127.0.0.1:${originPort}/save`, headers: { host: `127.0.0.1:${originPort}` } }, (res) => {
      res.resume();
      res.on("end", resolve);
    });
    req.on("error", reject);
    req.end();
  });
}

// Requests one after another until the origin sees `value`; ms since `start`.
async function seenAfter(start, value) {
  const deadline = start + 10000;
  for (;;) {
    await throughProxy();
    if (lastHeader === value) return performance.now() - start;
    if (performance.now() > deadline) throw new Error(`the change to ${value} never reached the origin`);
  }
}

const saveRule = (value) => ({
  id: "bench_save",
  description: "bench save",
  enabled: true,
  match: { domains: [{ type: "exact", value: "127.0.0.1" }], port: { type: "single", value: originPort }, path: { type: "exact", value: "/save" } },
  actions: [{ type: "modify_request", id: "bench_ms", enabled: true, operations: [{ type: "set_request_headers", entries: [{ key: "x-bench", value }] }] }],
});
await vantrel.call("upsert_forward_rule_config", { rule: saveRule("start") });
await seenAfter(performance.now(), "start");

const direct = [];
for (let i = 0; i < SAVE_RUNS; i++) {
  const start = performance.now();
  await vantrel.call("upsert_forward_rule_config", { rule: saveRule(`direct-${i}`) });
  direct.push(await seenAfter(start, `direct-${i}`));
}

await page.getByRole("banner").getByRole("button", { name: "Rules", exact: true }).click();
await page.getByText(/^100\d 条规则$/).waitFor();
await page.evaluate(() => {
  const list = document.querySelector(".rule-list-scroll");
  list.scrollTop = list.scrollHeight;
});
await page.locator('[data-testid="rule-row"][data-rule-id="bench_save"]').click();
await page.locator('[data-testid="rule-editor"][data-rule-id="bench_save"]').waitFor();
// When the page hands the save to its socket, to tell the page's share apart.
await page.evaluate(() => {
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === "string" && data.includes("upsert_forward_rule_config")) window.__sentAt = performance.now();
    return send.call(this, data);
  };
});
const viaEditor = [];
const toSocket = [];
for (let i = 0; i < SAVE_RUNS; i++) {
  const field = page.getByTestId("rule-editor").getByLabel("Value 1", { exact: true });
  await field.fill(`editor-${i}`);
  await field.press("Tab");
  const start = performance.now();
  const clickedAt = await page.evaluate(() => {
    const at = performance.now();
    [...document.querySelectorAll('[data-testid="rule-editor"] button')].find((b) => b.textContent?.startsWith("保存")).click();
    return at;
  });
  viaEditor.push(await seenAfter(start, `editor-${i}`));
  toSocket.push(await page.evaluate((at) => window.__sentAt - at, clickedAt));
  await page.locator("[data-sonner-toast]", { hasText: '规则 "bench_save" 已保存' }).first().waitFor();
}
await page.keyboard.press("Escape");
await page.getByTestId("rules-dialog").waitFor({ state: "detached" });
origin.close();

// Two rules at the top answer one path each their own way; the first of them
// in the list answers. Moving the second above the first changes the answer.
const answering = (id, text) => ({
  id,
  description: `answers ${text}`,
  enabled: true,
  match: { domains: [{ type: "exact", value: "127.0.0.1" }], path: { type: "exact", value: "/order" } },
  actions: [{ type: "forward", id: `${id}_a`, enabled: true, subType: "content", content: text, mimeType: "text/plain", statusCode: 200 }],
});
function answerThroughProxy() {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: "127.0.0.1", port: vantrel.proxyPort, path: `http://127.0.0.1:${originPort}/order`, headers: { host: `127.0.0.1:${originPort}` } }, (res) => {
      let body = "";
      res.on("data", (c) => (body += c));
      res.on("end", () => resolve(body));
    });
    req.on("error", reject);
    req.end();
  });
}
async function answeredAfter(start, text) {
  const deadline = start + 10000;
  for (;;) {
    if ((await answerThroughProxy()) === text) return performance.now() - start;
    if (performance.now() > deadline) throw new Error(`the new order never answered ${text}`);
  }
}
// Busy time and frames from here until `settled`, and the longest task.
async function startFrames() {
  await page.evaluate(() => {
    window.__frames = 0;
    window.__longest = 0;
    window.__observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longest = Math.max(window.__longest, entry.duration);
    });
    window.__observer.observe({ type: "longtask" });
    const tick = () => {
      window.__frames += 1;
      window.__raf = requestAnimationFrame(tick);
    };
    window.__raf = requestAnimationFrame(tick);
  });
  return taskTime();
}
async function endFrames(before) {
  // The frame after the drop's work, and one more.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
  const after = await taskTime();
  const { frames, longest } = await page.evaluate(() => {
    cancelAnimationFrame(window.__raf);
    window.__observer.disconnect();
    return { frames: window.__frames, longest: window.__longest };
  });
  return { perFrame: (after - before) / Math.max(1, frames), longest };
}

async function moveOne(count) {
  const filler = Array.from({ length: count - 2 }, (_, i) => rule(i));
  await vantrel.call("update_forward_rules_config", { rules: [answering("first", "A"), answering("second", "B"), ...filler] });
  await answeredAfter(performance.now(), "A");
  await page.getByRole("banner").getByRole("button", { name: "Rules", exact: true }).click();
  await page.getByTestId("rules-dialog").getByRole("navigation").getByRole("button", { name: "转发规则", exact: true }).click();
  await page.getByText(`${count + 1} 条规则`).waitFor();
  const handleOf = (id) => page.locator(`[data-testid="rule-row"][data-rule-id="${id}"]`).getByRole("button", { name: /^拖动排序/ });

  // By drag: the second rule's handle up over the first.
  const from = await handleOf("second").boundingBox();
  const to = await page.locator('[data-testid="rule-row"][data-rule-id="first"]').boundingBox();
  const x = from.x + from.width / 2;
  await page.mouse.move(x, from.y + from.height / 2);
  const dragBefore = await startFrames();
  await page.mouse.down();
  await page.mouse.move(x, from.y - 10, { steps: 4 });
  await page.mouse.move(x, to.y + 4, { steps: 8 });
  const dropped = performance.now();
  await page.mouse.up();
  const drag = await endFrames(dragBefore);
  drag.toProxy = await answeredAfter(dropped, "B");

  // By keyboard: the first rule, now second, back up.
  await handleOf("first").focus();
  const keyBefore = await startFrames();
  await page.keyboard.press("Space");
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
  // A step taken before the sensor has measured the list moves nothing; another
  // one does. The sensor's live region says where the rule is (read once a
  // step, so that polling adds no work of its own to the page's).
  const movedOver = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('[id^="DndLiveRegion"]')].some((e) => e.textContent?.includes("was moved over droppable area second")),
    );
  for (let step = 0; step < 5 && !(await movedOver()); step++) {
    await page.keyboard.press("ArrowUp");
    await page.evaluate(() => new Promise((r) => setTimeout(() => requestAnimationFrame(() => r()), 100)));
  }
  const keyDropped = performance.now();
  await page.keyboard.press("Space");
  const keys = await endFrames(keyBefore);
  keys.toProxy = await answeredAfter(keyDropped, "A");
  await page.keyboard.press("Escape");
  await page.getByTestId("rules-dialog").waitFor({ state: "detached" });
  return { drag, keys };
}

const MOVE_RUNS = 5;
async function moves(count) {
  const runs = [];
  for (let i = 0; i < MOVE_RUNS; i++) runs.push(await moveOne(count));
  return runs;
}
const movesFew = await moves(10);
const movesMany = await moves(1000);

await browser.close();
await vantrel.stop();

const f = (n) => n.toFixed(1);
const row = (name, value, base, goal) => console.log(`${name.padEnd(50)} ${String(value).padStart(10)} ${String(base).padStart(12)}   ${goal}`);
console.log(`${"".padEnd(50)} ${"vantrel".padStart(10)} ${"baseline".padStart(12)}   goal`);
row("rules dialog open, 1,000 rules (median ms)", f(median(openMany)), f(median(openBase)), "<= 300 ms (baseline: 1 rule)");
row("rules dialog open, 1,000 rules (worst ms)", f(Math.max(...openMany)), f(Math.max(...openBase)), "");
row("drag: main-thread time per frame (ms)", f(dragged.perFrame), f(hover.perFrame), "< 16 ms (baseline: same path, no drag)");
row("drag: frame interval p95 (ms)", f(dragged.p95Gap), f(hover.p95Gap), "");
row("drag: longest frame interval (ms)", f(dragged.maxGap), f(hover.maxGap), "");
row("drag: late frames (> 25 ms) / frames", `${dragged.late}/${dragged.frames}`, `${hover.late}/${hover.frames}`, "");
row("save click to a proxied request seeing it (median ms)", f(median(viaEditor)), f(median(direct)), "(baseline: the rule command alone)");
row("save click to a proxied request seeing it (worst ms)", f(Math.max(...viaEditor)), f(Math.max(...direct)), "");
row("save click to the command sent by the page (median ms)", f(median(toSocket)), "", "");
const pick = (runs, way, key) => runs.map((r) => r[way][key]);
for (const [way, name] of [["drag", "drag"], ["keys", "keyboard"]]) {
  row(`${name} move, 1,000 rules: main-thread ms per frame (median)`, f(median(pick(movesMany, way, "perFrame"))), f(median(pick(movesFew, way, "perFrame"))), "<= 16 ms (baseline: 10 rules)");
  row(`${name} move, 1,000 rules: longest task (worst ms)`, f(Math.max(...pick(movesMany, way, "longest"))), f(Math.max(...pick(movesFew, way, "longest"))), "");
  row(`${name} move, 1,000 rules: drop to a proxied request (median ms)`, f(median(pick(movesMany, way, "toProxy"))), f(median(pick(movesFew, way, "toProxy"))), "<= 200 ms (baseline: 10 rules)");
  row(`${name} move, 1,000 rules: drop to a proxied request (worst ms)`, f(Math.max(...pick(movesMany, way, "toProxy"))), f(Math.max(...pick(movesFew, way, "toProxy"))), "");
}
