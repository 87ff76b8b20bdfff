// The command palette's figures, each beside a baseline of the same run:
//   1. ranking: detecting the input and ranking the 27 commands for one
//      keystroke, in Node on the interface's own modules (typed words, a
//      pasted cURL command, 1,000 characters, combining marks), beside one
//      pass of String.includes over the same commands' English titles;
//   2. opening: in Chromium against the real `vantrel --headless`, from the
//      shortcut's key press to the first frame with the palette's list drawn,
//      beside a key press with no effect to its next frame;
//   3. typing: from a key press in the palette's field to the next frame with
//      the list ranked again, beside the same keys typed into a plain field of
//      the same page.
// Usage: node bench/palette.mjs [path/to/vantrel] [rounds]
import { createRequire } from "node:module";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { pathToFileURL } from "node:url";

import { launchChromium, median, percentile, repo, startVantrel } from "./ui_common.mjs";

const binary = process.argv[2] ?? join(repo, "build/apps/desktop/vantrel");
const rounds = Number(process.argv[3] ?? 30);
const ui = join(repo, "apps/desktop/ui");
const fmt = (ms) => `${ms.toFixed(3)} ms`;
const line = (label, xs) => console.log(`${label.padEnd(52)} median ${fmt(median(xs))}  p95 ${fmt(percentile(xs, 95))}  max ${fmt(Math.max(...xs))}`);

// ---- 1. Ranking in Node ------------------------------------------------------------
const requireUi = createRequire(join(ui, "package.json"));
const vite = await import(pathToFileURL(requireUi.resolve("vite")).href);
const server = await vite.createServer({ configFile: false, root: ui, logLevel: "error", appType: "custom", server: { middlewareMode: true, hmr: false } });
const { detectCommandInput } = await server.ssrLoadModule("/src/frame/commandPalette/detect.ts");
const { createCommandRegistry } = await server.ssrLoadModule("/src/frame/commandPalette/registry.ts");
const { getRankedCommands } = await server.ssrLoadModule("/src/frame/commandPalette/scoring.ts");
const { translate } = await server.ssrLoadModule("/src/frame/preferences/translations.ts");
await server.close();

const noop = () => {};
const registry = createCommandRegistry({
  sidebarVisible: true,
  detailPlacement: "bottom",
  resolvedTheme: "light",
  openSendRequest: noop, openImportRequest: noop, openTool: noop, openSettings: noop, setTheme: noop, openRootCaDownload: noop,
  openConnectApps: noop, openRules: noop, toggleSidebar: noop, toggleDetailPlacement: noop, runConnectApp: noop,
});
const titles = registry.map((command) => translate("en", command.titleKey).toLowerCase());

// Every prefix of each text is one keystroke.
const keystrokes = (text) => Array.from({ length: text.length }, (_, i) => text.slice(0, i + 1));
const CURL = "curl 'https://api.example.test/v1/items?page=2' -X POST -H 'Content-Type: application/json' -H 'Authorization: Bearer abc' --data-raw '{\"name\":\"x\"}'";
const cases = {
  "typed words (settings, dns config, 设置)": [...keystrokes("settings"), ...keystrokes("dns config"), ...keystrokes("设置")],
  "pasted cURL command": [CURL],
  "1,000 characters of words": ["lorem ipsum dolor sit amet ".repeat(40).slice(0, 1000)],
  "1,000 characters of distinct words": [Array.from({ length: 200 }, (_, i) => `w${(i * 7919).toString(36)}`).join(" ").slice(0, 1000)],
  "1,000 characters with combining marks": ["e\u0301a\u0300o\u0302 ".repeat(250)],
};

function timeEach(queries, work) {
  const out = [];
  for (let r = 0; r < 200; r++) {
    for (const query of queries) {
      const start = performance.now();
      work(query);
      out.push(performance.now() - start);
    }
  }
  return out;
}

console.log(`Ranking one keystroke (${registry.length} commands), Node ${process.version}`);
// Warm up the texts' normalisation cache, as the palette's first keystroke does.
for (const queries of Object.values(cases)) for (const q of queries) getRankedCommands(registry, q, "en", "all", detectCommandInput(q));
const sink = [];
for (const [label, queries] of Object.entries(cases)) {
  line(`  ${label}`, timeEach(queries, (q) => sink.push(getRankedCommands(registry, q, "en", "all", detectCommandInput(q)).length)));
  line(`    baseline: includes over the titles`, timeEach(queries, (q) => {
    const lower = q.toLowerCase();
    sink.push(titles.filter((title) => title.includes(lower)).length);
  }));
}

// ---- 2 and 3. Opening and typing in Chromium --------------------------------------
const vantrel = await startVantrel(binary);
const browser = await launchChromium();
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.goto(vantrel.pageUrl("main", "/"));
  await page.locator(".toolbar").waitFor();
  await page.getByTestId("request-table").waitFor();

  // Arms a watcher: the next key press's time, then the first frame in which
  // `ready` holds; resolves with the time between them.
  const arm = (ready) =>
    page.evaluate((source) => {
      const check = new Function(`return (${source})();`);
      window.__benchFrame = new Promise((resolve) => {
        window.addEventListener(
          "keydown",
          (event) => {
            const pressed = event.timeStamp;
            const frame = (now) => (check() ? resolve(now - pressed) : requestAnimationFrame(frame));
            requestAnimationFrame(frame);
          },
          { capture: true, once: true },
        );
      });
    }, ready.toString());
  const measured = () => page.evaluate(() => window.__benchFrame);

  const palette = page.getByTestId("command-palette");
  const opens = [];
  const idle = [];
  for (let i = 0; i < rounds; i++) {
    await page.locator("body").click({ position: { x: 5, y: 400 } });
    await arm(() => true);
    await page.keyboard.press("Shift");
    idle.push(await measured());

    await arm(() => document.querySelectorAll('[data-testid="command-palette"] [data-command-id]').length > 0);
    await page.keyboard.press("Control+K");
    opens.push(await measured());
    await palette.waitFor();
    await page.keyboard.press("Escape");
    await palette.waitFor({ state: "detached" });
  }
  console.log(`Opening the palette in Chromium (${rounds} rounds)`);
  line("  Ctrl+K to the first frame with the list", opens);
  line("    baseline: a key with no effect to its next frame", idle);

  const WORD = "connect docker";
  const typeMeasured = async (selector) => {
    const out = [];
    for (let i = 0; i < rounds; i++) {
      await page.locator(selector).fill("");
      for (const key of WORD) {
        await arm(new Function(`return () => document.querySelector(${JSON.stringify(selector)}).value.endsWith(${JSON.stringify(key)});`)());
        await page.keyboard.press(key === " " ? "Space" : key);
        out.push(await measured());
      }
    }
    return out;
  };
  await page.keyboard.press("Control+K");
  await palette.waitFor();
  await page.getByTestId("command-palette-input").focus();
  const typed = await typeMeasured('[data-testid="command-palette-input"]');
  await page.keyboard.press("Escape");
  await palette.waitFor({ state: "detached" });
  await page.evaluate(() => {
    const field = document.createElement("input");
    field.id = "bench-plain-field";
    field.style.cssText = "position:fixed;top:0;left:0;z-index:99999";
    document.body.appendChild(field);
  });
  await page.locator("#bench-plain-field").focus();
  const plain = await typeMeasured("#bench-plain-field");
  console.log(`Typing "${WORD}" (${rounds} rounds)`);
  line("  a key in the palette to the next ranked frame", typed);
  line("    baseline: a key in a plain field to its next frame", plain);
} finally {
  await browser.close();
  await vantrel.stop();
}
if (sink.length === 0) console.log("");
