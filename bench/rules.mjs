// The rule list's figures in Chromium against the real `vantrel --headless`,
// each beside a baseline measured in the same run:
//   - opening the rules dialog on a list of 1,000 rules, from the click to the
//     first painted rows, beside the same with one rule;
//   - a drag reorder: the main thread's busy time per pointer-move frame while
//     a rule is dragged over the list, beside the same pointer path without a
//     drag, and the longest frame interval of each;
//   - saving a rule in the editor: from the click on "保存" to the first
//     request through the proxy that meets the change, beside the same change
//     written straight through the rule command.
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
origin.close();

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
