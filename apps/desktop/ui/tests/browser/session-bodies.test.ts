// Bodies as the capture holds them: each session shows its own decoded body,
// a chunked answer shows its message body however it reached the page, and
// sizes are the message body's length.
import { deflateRawSync, gzipSync } from "node:zlib";

import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";

import { eventually, launchBrowser, openWindow, Vantrel } from "./harness";
import type { PageProblems } from "./harness";
import {
  editorText,
  rowFor as rowForOn,
  selectRow as selectRowOn,
  SHELL_NOT_YET,
  side as sideOn,
} from "./sessionScreen";
import { curlThrough, Origin, recordLoopback } from "./traffic";

let vantrel: Vantrel;
let origin: Origin;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let problems: PageProblems;

// Answers the test lets go of: the route waits for its release.
const held = new Map<string, () => void>();
function release(path: string): void {
  held.get(path)?.();
  held.delete(path);
}

// Two texts of one length whose compressed forms (stored deflate blocks) share
// their length and their first and last 16 bytes: only the middle differs.
const twin = (middle: string) => `${"<".repeat(24)}${middle}${">".repeat(24)}`;
const TWINS = { a: twin("first-session-body"), b: twin("other-session-body") };
// Bodies of their own, to look for among the page's pushes.
const MARKED = { request: `posted-${"q".repeat(40)}`, response: `answered-${"r".repeat(40)}` };
const pushes: string[] = [];

beforeAll(async () => {
  vantrel = await Vantrel.start({ enabled: true });
  await recordLoopback(vantrel);
  origin = await Origin.start();
  for (const [name, text] of Object.entries(TWINS)) {
    origin.route(`/twin-${name}`, (_request, response) => {
      response.writeHead(200, { "content-type": "text/plain", "content-encoding": "deflate" });
      response.end(deflateRawSync(Buffer.from(text), { level: 0 }));
    });
  }
  // Chunked answers (no length): the first piece now, the rest on release.
  origin.route("/in-flight", (_request, response) => {
    response.writeHead(200, { "content-type": "text/plain" });
    response.write("slow");
    held.set("/in-flight", () => response.end());
  });
  origin.route("/in-flight-gzip", (_request, response) => {
    response.writeHead(200, { "content-type": "application/json", "content-encoding": "gzip" });
    const packed = gzipSync(JSON.stringify({ late: "gzip" }));
    response.write(packed.subarray(0, 10));
    held.set("/in-flight-gzip", () => response.end(packed.subarray(10)));
  });
  // n bytes in two chunks.
  origin.route("/chunked", (request, response) => {
    const n = Number(new URL(request.url, "http://origin").searchParams.get("n") ?? "0");
    response.writeHead(200, { "content-type": "text/plain" });
    response.write("a".repeat(Math.floor(n / 2)));
    response.end("b".repeat(n - Math.floor(n / 2)));
  });
  origin.route("/marked", (_request, response) => {
    response.writeHead(200, { "content-type": "text/plain" });
    response.end(MARKED.response);
  });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
  // What the page's sockets get pushed, its events' worker's included.
  context.on("page", (opened) =>
    opened.on("websocket", (socket) =>
      socket.on("framereceived", (frame) => {
        if (typeof frame.payload === "string" && frame.payload.startsWith('{"channel"')) pushes.push(frame.payload);
      }),
    ),
  );
  ({ page, problems } = await openWindow(context, vantrel, "main", "/", SHELL_NOT_YET));
  await page.getByTestId("request-table").waitFor();
});

afterAll(async () => {
  for (const path of [...held.keys()]) release(path);
  await browser?.close();
  await origin?.stop();
  await vantrel?.dispose();
});

afterEach(() => {
  expect(problems.violations).toEqual([]);
  expect(problems.errors).toEqual([]);
});

const rowFor = (url: string) => rowForOn(page, url);
const side = (name: "Request" | "Response") => sideOn(page, name);
const selectRow = (url: string) => selectRowOn(page, url);

async function responseBody(): Promise<string> {
  const response = side("Response");
  await response.getByRole("tab", { name: "Body", exact: true }).click();
  return editorText(response);
}

describe("the body viewer", () => {
  test("two encoded answers of one length and equal ends each show their own decoded body", async () => {
    const a = origin.url("/twin-a");
    const b = origin.url("/twin-b");
    expect((await curlThrough(vantrel.proxyPort, a)).status).toBe(200);
    expect((await curlThrough(vantrel.proxyPort, b)).status).toBe(200);
    await selectRow(a);
    expect((await responseBody()).trim()).toBe(TWINS.a);
    await selectRow(b);
    await side("Response").getByTestId("decode-strip").waitFor();
    expect((await responseBody()).trim()).toBe(TWINS.b);
  });

  test.each([
    ["/in-flight", "slow"],
    ["/in-flight-gzip", '{"late":"gzip"}'],
  ])("a chunked answer %s selected while in flight shows its message body", async (path, shown) => {
    const url = origin.url(path);
    const sent = curlThrough(vantrel.proxyPort, url);
    await selectRow(url);
    await eventually(async () => held.has(path), "the origin holding its answer");
    release(path);
    expect((await sent).status).toBe(200);
    const row = rowFor(url);
    await expect.poll(() => row.locator('[data-col="status"]').innerText()).toBe("200");
    expect((await responseBody()).replace(/\s+/g, "")).toBe(shown);
    // The list the page loads carries the message body too.
    // The live event comes first; the stored row just behind it.
    const stored = await eventually(async () => {
      const listed = await vantrel.ok<{ sessions: Array<{ url: string; response: { body?: number[] | null } }> }>(
        "list_sessions",
        { filter: { page: 1, page_size: 50 } },
      );
      return listed.sessions.find((session) => session.url === url && (session.response.body?.length ?? 0) > 0);
    }, "the row stored with its body");
    const body = stored.response.body ?? [];
    const plain = path === "/in-flight" ? "slow" : gzipSync(JSON.stringify({ late: "gzip" })).toString("latin1");
    expect(Buffer.from(body).toString("latin1")).toBe(plain);
  });
});

describe("the page's live events", () => {
  // Neither as text nor as a list of byte values.
  const forms = (text: string) => [text, Array.from(Buffer.from(text.slice(0, 12))).join(",")];

  test("carry no body bytes, yet the inspector shows both bodies", async () => {
    const url = origin.url("/marked");
    const sent = await curlThrough(vantrel.proxyPort, url, ["--data-binary", MARKED.request]);
    expect(sent.status).toBe(200);
    await selectRow(url);
    expect((await responseBody()).trim()).toBe(MARKED.response);
    const request = side("Request");
    await request.getByRole("tab", { name: "Body", exact: true }).click();
    expect((await editorText(request)).trim()).toBe(MARKED.request);

    const ofSession = pushes.filter((text) => text.includes("/marked"));
    expect(ofSession.some((text) => text.includes('"type":"SessionStarted"'))).toBe(true);
    for (const text of pushes) {
      expect(text).not.toContain('"body":');
      for (const form of [...forms(MARKED.request), ...forms(MARKED.response)]) expect(text).not.toContain(form);
    }
  });
});

describe("recorded sizes", () => {
  test("a chunked answer's size is its message body's length, live and after a reload", async () => {
    const sizes: Array<[number, string]> = [
      [1024, "1 KB"],
      [2048, "2 KB"],
    ];
    for (const [n] of sizes)
      expect((await curlThrough(vantrel.proxyPort, origin.url(`/chunked?n=${n}`))).status).toBe(200);
    const shown = async () => {
      const out: string[] = [];
      for (const [n] of sizes) {
        const row = rowFor(origin.url(`/chunked?n=${n}`));
        await row.waitFor();
        out.push(await row.locator('[data-col="size"]').innerText());
      }
      return out;
    };
    await expect.poll(shown).toEqual(sizes.map(([, text]) => text));
    await page.reload();
    await page.getByTestId("request-table").waitFor();
    await expect.poll(shown).toEqual(sizes.map(([, text]) => text));
  });
});
