// The first-run setup's figure, beside a baseline of the same run: from the
// start of a fresh profile (`vantrel --headless`, no proxy running, no
// preferences) to the first request captured through the setup's terminal
// path in Chromium: overlay, root installed, capture prepared, "通过代理请求",
// the row in the live capture box. The baseline is the same fresh start with
// the proxy on, to the first plain curl answered through the proxy (plain
// HTTP to the same check host; the setup's request is HTTPS, intercepted with
// the root it just installed).
// Everything stays on loopback: the test address is the check host, which the
// proxy answers itself.
// Usage: node bench/onboarding.mjs [path/to/vantrel] [rounds]
import { execFile } from "node:child_process";
import { join } from "node:path";
import { performance } from "node:perf_hooks";

import { freePort, launchChromium, median, percentile, repo, startVantrel } from "./ui_common.mjs";

const binary = process.argv[2] ?? join(repo, "build/apps/desktop/vantrel");
const rounds = Number(process.argv[3] ?? 5);
// The check host over plain HTTP: a fresh profile has no root to intercept
// HTTPS with until the setup installs one.
const CHECK_URL = "http://kelvoran.vantrel.test/?source=onboarding";

function curlThrough(port) {
  return new Promise((resolve) => {
    execFile("curl", ["-s", "-o", "/dev/null", "--max-time", "5", "-x", `http://127.0.0.1:${port}`, CHECK_URL], (error) => resolve(!error));
  });
}

async function baselineRound() {
  const port = await freePort();
  const started = performance.now();
  const vantrel = await startVantrel(binary, { proxyPort: port });
  try {
    const ready = performance.now();
    let last = ready;
    for (let i = 0; i < 200; i++) {
      last = performance.now();
      if (await curlThrough(port)) break;
      await new Promise((r) => setTimeout(r, 25));
    }
    const answered = performance.now();
    return { total: answered - started, start: ready - started, request: answered - last };
  } finally {
    await vantrel.stop();
  }
}

async function setupRound(browser) {
  const started = performance.now();
  const vantrel = await startVantrel(binary, { onboarded: false });
  const context = await browser.newContext();
  try {
    const ready = performance.now();
    const page = await context.newPage();
    await page.goto(vantrel.pageUrl("main", "/"));
    await page.locator(".toolbar").waitFor();
    const toolbar = performance.now();
    await page.getByText("在开始之前，先完成一次真实抓包").waitFor();
    const overlay = performance.now();
    await page.getByRole("button", { name: "安装根证书" }).click();
    await page.getByRole("button", { name: "已信任" }).waitFor();
    await page.getByRole("button", { name: "下一步" }).click();
    await page.getByText(/^抓包环境已就绪。/).waitFor();
    const prepared = performance.now();
    const terminal = page.getByRole("tab", { name: "Terminal" });
    if (await terminal.count()) await terminal.click();
    const pressed = performance.now();
    await page.getByRole("button", { name: "通过代理请求" }).click();
    await page.getByTestId("onboarding-captured").first().waitFor();
    const captured = performance.now();
    return {
      total: captured - started,
      start: ready - started,
      toolbar: toolbar - ready,
      overlay: overlay - ready,
      prepare: prepared - overlay,
      request: captured - pressed,
    };
  } finally {
    await context.close();
    await vantrel.stop();
  }
}

const browser = await launchChromium();
const setup = [];
const baseline = [];
try {
  for (let i = 0; i < rounds; i++) {
    baseline.push(await baselineRound());
    setup.push(await setupRound(browser));
  }
} finally {
  await browser.close();
}

const ms = (xs, key) => `${median(xs.map((x) => x[key])).toFixed(0)} ms (p90 ${percentile(xs.map((x) => x[key]), 90).toFixed(0)})`;
console.log(`first-run setup, ${rounds} fresh profiles each (median, p90)`);
console.log(`  start to first capture, setup's terminal path: ${ms(setup, "total")}`);
console.log(`  baseline, start to first plain curl through the proxy: ${ms(baseline, "total")}`);
console.log(`    program start (interface ready):  setup ${ms(setup, "start")}   baseline ${ms(baseline, "start")}`);
console.log(`    page load to the toolbar:         ${ms(setup, "toolbar")}`);
console.log(`    page load to the overlay:         ${ms(setup, "overlay")}`);
console.log(`    root install and preparation:     ${ms(setup, "prepare")}`);
console.log(`    press to the row in the box:      ${ms(setup, "request")}   baseline first curl ${ms(baseline, "request")}`);
console.log("  goal: reported (no fixed figure)");
