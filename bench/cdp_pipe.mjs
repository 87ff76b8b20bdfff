// A page of Debian's Chromium driven over a bare DevTools pipe, with no
// Network domain enabled. Playwright enables it on every page and worker and
// so has Chromium copy each WebSocket frame, whole, to the driver: at full
// traffic that is about ten thousand frames and several MB a second through
// the renderer's threads, the browser process and this process (which is
// also the load client), and it delays the very events being measured.
// Only what the live-traffic measurement needs: an init script, navigation,
// evaluation and raw commands.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export async function barePage({ width, height }) {
  const profile = mkdtempSync(join(tmpdir(), "vantrel-bench-cdp-"));
  const child = spawn(
    process.env.VANTREL_CHROMIUM ?? "/usr/bin/chromium",
    [
      "--headless=new",
      "--remote-debugging-pipe",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
      "--hide-scrollbars",
      "--mute-audio",
      `--user-data-dir=${profile}`,
      `--window-size=${width},${height}`,
      "about:blank",
    ],
    { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] },
  );
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  let lastId = 0;
  const waiting = new Map();
  let pending = "";
  fromBrowser.on("data", (chunk) => {
    pending += chunk.toString();
    for (let end = pending.indexOf("\0"); end >= 0; end = pending.indexOf("\0")) {
      const message = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      const waiter = message.id !== undefined && waiting.get(message.id);
      if (!waiter) continue;
      waiting.delete(message.id);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
    }
  });
  fromBrowser.on("error", () => {});
  toBrowser.on("error", () => {});
  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      const id = ++lastId;
      waiting.set(id, { resolve, reject, method });
      toBrowser.write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    });
  const { targetId } = await send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
  const cdp = { send: (method, params) => send(method, params, sessionId) };
  await cdp.send("Page.enable");
  await cdp.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
  const evaluate = async (fn, arg) => {
    const answer = await cdp.send("Runtime.evaluate", {
      expression: `(${fn.toString()})(${JSON.stringify(arg)})`,
      awaitPromise: true,
      returnByValue: true,
    });
    if (answer.exceptionDetails) throw new Error(answer.exceptionDetails.exception?.description ?? answer.exceptionDetails.text);
    return answer.result.value;
  };
  return {
    cdp,
    evaluate,
    addInitScript: (fn) => cdp.send("Page.addScriptToEvaluateOnNewDocument", { source: `(${fn.toString()})()` }),
    goto: (url) => cdp.send("Page.navigate", { url }),
    async waitFor(selector, timeoutMs = 30000) {
      for (const end = Date.now() + timeoutMs; Date.now() < end; ) {
        if (await evaluate((s) => !!document.querySelector(s), selector)) return;
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error(`${selector} did not appear`);
    },
    async close() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        const stuck = setTimeout(() => child.kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(stuck);
      }
      // Chromium's helpers may still be writing the profile as it exits.
      try {
        rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      } catch {}
    },
  };
}
