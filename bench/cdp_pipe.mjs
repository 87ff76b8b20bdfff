// A page of Debian's Chromium driven over a bare DevTools pipe, with no
// Network domain enabled. Playwright enables it on every page and worker and
// so has Chromium copy each WebSocket frame, whole, to the driver: at full
// traffic that is about ten thousand frames and several MB a second through
// the renderer's threads, the browser process and this process (which is
// also the load client), and it delays the very events being measured.
// Only what the session measurements need: an init script, navigation,
// evaluation, mouse input, raw commands and a performance trace.
// Its new headless mode draws up to 60 frames a second, as a display does
// (playwright's headless shell draws 30, which makes every frame look 33 ms
// long and every keystroke wait for the next of them).
import { spawn } from "node:child_process";
import { createWriteStream, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// What a performance trace records: the page's frames, its scripts with their
// stacks, and the user timing marks.
export const TRACE_CATEGORIES = [
  "devtools.timeline",
  "disabled-by-default-devtools.timeline",
  "disabled-by-default-devtools.timeline.frame",
  "disabled-by-default-devtools.timeline.stack",
  "v8.execute",
  "disabled-by-default-v8.cpu_profiler",
  "v8",
  "blink.user_timing",
  "toplevel",
];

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
  const listeners = new Map();
  let pending = "";
  fromBrowser.on("data", (chunk) => {
    pending += chunk.toString();
    for (let end = pending.indexOf("\0"); end >= 0; end = pending.indexOf("\0")) {
      const message = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      if (message.id === undefined) {
        for (const listener of listeners.get(message.method) ?? []) listener(message.params);
        continue;
      }
      const waiter = waiting.get(message.id);
      if (!waiter) continue;
      waiting.delete(message.id);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
    }
  });
  fromBrowser.on("error", () => {});
  // A browser that goes away fails what waits on it instead of leaving it hanging.
  child.on("exit", (code, signal) => {
    for (const waiter of waiting.values()) waiter.reject(new Error(`${waiter.method}: Chromium exited (${signal ?? code})`));
    waiting.clear();
  });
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
  const once = (method) =>
    new Promise((resolve) => {
      const set = listeners.get(method) ?? new Set();
      listeners.set(method, set);
      const listener = (params) => {
        set.delete(listener);
        resolve(params);
      };
      set.add(listener);
    });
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
  const mouse = (type, x, y, extra = {}) => cdp.send("Input.dispatchMouseEvent", { type, x, y, ...extra });
  const centre = async (selector) => {
    const box = await evaluate((s) => {
      const element = document.querySelector(s);
      if (!element) return null;
      const r = element.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    }, selector);
    if (!box) throw new Error(`${selector} is not on the page`);
    return box;
  };
  return {
    cdp,
    evaluate,
    // A primary-button click at the middle of the element.
    async click(selector) {
      const { x, y } = await centre(selector);
      await mouse("mouseMoved", x, y);
      await mouse("mousePressed", x, y, { button: "left", buttons: 1, clickCount: 1 });
      await mouse("mouseReleased", x, y, { button: "left", buttons: 0, clickCount: 1 });
    },
    centre,
    wheel: (x, y, deltaY) => mouse("mouseWheel", x, y, { deltaX: 0, deltaY }),
    async waitForFunction(fn, arg, timeoutMs = 30000, what = "the page") {
      for (const end = Date.now() + timeoutMs; Date.now() < end; ) {
        if (await evaluate(fn, arg)) return;
        await new Promise((r) => setTimeout(r, 20));
      }
      throw new Error(`${what} did not come in time`);
    },
    // A performance trace of everything until `stop`, written as a JSON file
    // that Chromium's DevTools (Performance, "Load profile") opens.
    async startTrace() {
      await send("Tracing.start", {
        transferMode: "ReturnAsStream",
        traceConfig: {
          includedCategories: TRACE_CATEGORIES,
        },
      });
      return {
        async stop(path) {
          const complete = once("Tracing.tracingComplete");
          await send("Tracing.end");
          const { stream } = await complete;
          const out = createWriteStream(path);
          for (;;) {
            const chunk = await send("IO.read", { handle: stream, size: 1 << 20 });
            out.write(chunk.base64Encoded ? Buffer.from(chunk.data, "base64") : chunk.data);
            if (chunk.eof) break;
          }
          await send("IO.close", { handle: stream });
          await new Promise((r) => out.end(r));
        },
      };
    },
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
