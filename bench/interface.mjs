// The web interface's figures, each beside a baseline measured in the same run:
//   - the main script's size (gzip: all the entry page loads at once) and the
//     whole bundle's;
//   - navigation to the first painted toolbar in Chromium against the real
//     `vantrel --headless`, beside a small static page of the same server;
//   - a command round trip from the page (get_proxy_running over the page's
//     WebSocket), beside a bare WebSocket echo on loopback.
// Usage: node bench/interface.mjs [path/to/vantrel]
import { createHash } from "node:crypto";
import { readFileSync, readdirSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { gzipSync } from "node:zlib";

import { launchChromium, median, repo, startVantrel } from "./ui_common.mjs";

const binary = process.argv[2] ?? join(repo, "build/apps/desktop/vantrel");
const dist = join(repo, "apps/desktop/dist");
const kb = (n) => (n / 1024).toFixed(1);

// ---- Sizes ----------------------------------------------------------------------
// The main script: every script the entry page loads before its first paint,
// its module scripts and those it preloads.
const index = readFileSync(join(dist, "index.html"), "utf8");
const mainFiles = [...index.matchAll(/<(?:script type="module"|link rel="modulepreload") crossorigin (?:src|href)="\/(assets\/[^"]+\.js)"/g)].map((m) => m[1]);
if (mainFiles.length === 0) throw new Error("no main script in dist/index.html");
const mainGzip = mainFiles.reduce((sum, file) => sum + gzipSync(readFileSync(join(dist, file)), { level: 9 }).length, 0);
let allGzip = 0;
let allFiles = 0;
const walk = (dir) => {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) walk(path);
    else if (/\.(js|css|html)$/.test(entry.name)) {
      allGzip += gzipSync(readFileSync(path), { level: 9 }).length;
      allFiles += 1;
    }
  }
};
walk(dist);

// ---- The program ------------------------------------------------------------------
const vantrel = await startVantrel(binary);
const info = { url: vantrel.url, token: vantrel.token };

// A bare WebSocket echo server: the baseline of a round trip.
function echoServer() {
  const server = createServer();
  server.on("upgrade", (req, socket) => {
    const accept = createHash("sha1").update(`${req.headers["sec-websocket-key"]}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest("base64");
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    let buf = Buffer.alloc(0);
    socket.on("data", (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      while (buf.length >= 2) {
        let len = buf[1] & 0x7f;
        let off = 2;
        if (len === 126) { len = buf.readUInt16BE(2); off = 4; } else if (len === 127) { len = Number(buf.readBigUInt64BE(2)); off = 10; }
        if (buf.length < off + 4 + len) return;
        const mask = buf.subarray(off, off + 4);
        const data = Buffer.from(buf.subarray(off + 4, off + 4 + len));
        for (let i = 0; i < data.length; i++) data[i] ^= mask[i % 4];
        buf = buf.subarray(off + 4 + len);
        const header = data.length < 126 ? Buffer.from([0x81, data.length]) : Buffer.from([0x81, 126, data.length >> 8, data.length & 255]);
        socket.write(Buffer.concat([header, data]));
      }
    });
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r(server)));
}

const browser = await launchChromium();
const pageUrl = `${info.url}index.html#token=${info.token}&label=main&route=%2F`;
const rounds = 15;
const nav = [];
const blank = [];
// Each page in a fresh context (an empty cache), timed inside the page from
// the start of its navigation to the frame after `ready` appears.
async function paintedAt(url, ready) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript((selector) => {
    const done = () => requestAnimationFrame(() => { window.__painted = performance.now(); });
    const watch = () => {
      if (document.querySelector(selector)) return done();
      new MutationObserver((_, observer) => {
        if (document.querySelector(selector)) {
          observer.disconnect();
          done();
        }
      }).observe(document, { childList: true, subtree: true });
    };
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", watch);
    else watch();
  }, ready);
  await page.goto(url);
  await page.waitForFunction(() => typeof window.__painted === "number");
  const ms = await page.evaluate(() => window.__painted);
  await context.close();
  return ms;
}
for (let i = 0; i < rounds; i++) {
  blank.push(await paintedAt(`${info.url}success.html`, "body"));
  nav.push(await paintedAt(pageUrl, ".toolbar"));
}

// Round trips from the page, each awaited before the next.
async function roundTrips(page, url, message, token) {
  return page.evaluate(async ({ url, message, token, n }) => {
    const socket = new WebSocket(url);
    await new Promise((r) => (socket.onopen = r));
    if (token) socket.send(JSON.stringify({ token }));
    const times = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      socket.send(message.replace("ID", String(i)));
      await new Promise((r) => (socket.onmessage = r));
      times.push(performance.now() - t0);
    }
    socket.close();
    return times.slice(50);
  }, { url, message, token, n: 1050 });
}
const context = await browser.newContext();
const page = await context.newPage();
await page.goto(pageUrl);
await page.waitForSelector(".toolbar");
const wsUrl = info.url.replace("http:", "ws:") + "ipc";
const echo = await echoServer();
// The page's policy admits ws://localhost:* besides its own origin.
const echoUrl = `ws://localhost:${echo.address().port}/`;
const commandTimes = [];
const echoTimes = [];
for (let i = 0; i < 3; i++) {
  echoTimes.push(...(await roundTrips(page, echoUrl, '{"id":ID,"cmd":"get_proxy_running","args":{}}', null)));
  commandTimes.push(...(await roundTrips(page, wsUrl, '{"id":ID,"cmd":"get_proxy_running","args":{}}', info.token)));
}
await browser.close();
echo.close();
await vantrel.stop();

const row = (name, value, base, goal) => console.log(`${name.padEnd(44)} ${value.padStart(12)} ${base.padStart(16)}   ${goal}`);
console.log(`${"".padEnd(44)} ${"vantrel".padStart(12)} ${"baseline".padStart(16)}   goal`);
row(`main script, ${mainFiles.length} files (gzip, KB)`, kb(mainGzip), `all ${allFiles} files ${kb(allGzip)}`, "<= 350 KB");
const navMedian = median(nav);
const blankMedian = median(blank);
row("navigation to painted toolbar (median ms)", navMedian.toFixed(1), `static ${blankMedian.toFixed(1)}`,
  `<= 600 ms and <= 3x (${(navMedian / blankMedian).toFixed(2)}x)`);
row("command round trip get_proxy_running (ms)", median(commandTimes).toFixed(3), `echo ${median(echoTimes).toFixed(3)}`,
  "<= 2 ms median");
