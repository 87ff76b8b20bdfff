import { describe, expect, test, vi } from "vitest";

import { appIconKey, getIconPathByAppName, getNeedsInvertInDarkMode, initialOf } from "./appIcons";
import { createFaviconCache } from "./faviconCache";

describe("application icons", () => {
  test.each<[string, string | undefined]>([
    ["curl", "curl"],
    ["NeteaseMusic.exe", "NeteaseMu"],
    ["NeteaseMu", "NeteaseMu"],
    // The longer key comes first in the table, so the music app is not "apple".
    ["AppleMusic", "applemusic"],
    ["Apple", "apple"],
    ["Google Chrome Helper", "chrome"],
    ["python3.11", "python"],
    ["node", "node"],
    ["firefox", undefined],
    ["", undefined],
  ])("%s -> %s", (name, key) => {
    expect(appIconKey(name)).toBe(key);
    expect(getIconPathByAppName(name) !== undefined).toBe(key !== undefined);
  });

  test("the pictures are our own inline images", () => {
    expect(getIconPathByAppName("curl")).toMatch(/^data:image\/svg\+xml,/);
  });

  test.each<[string, boolean]>([
    ["curl", true],
    ["node", true],
    ["NeteaseMusic.exe", true],
    ["chrome", false],
    ["unknown-app", false],
  ])("%s inverted in dark mode: %s", (name, inverted) => {
    expect(getNeedsInvertInDarkMode(name)).toBe(inverted);
  });

  test.each<[string | null, string]>([
    ["example.test", "E"],
    ["  zeta", "Z"],
    ["", "?"],
    [null, "?"],
  ])("initial of %s", (text, initial) => {
    expect(initialOf(text)).toBe(initial);
  });
});

describe("the site-icon cache", () => {
  test("two rows of the same new domain make one request", async () => {
    let resolve: (value: { status: "ok"; data: string | null }) => void = () => {};
    const fetcher = vi.fn(() => new Promise<{ status: "ok"; data: string | null }>((r) => (resolve = r)));
    const cache = createFaviconCache(fetcher);
    const first = cache.get("a.test");
    const second = cache.get(" a.test ");
    resolve({ status: "ok", data: "/cache/a.ico" });
    expect(await first).toBe("/cache/a.ico");
    expect(await second).toBe("/cache/a.ico");
    expect(await cache.get("a.test")).toBe("/cache/a.ico");
    expect(fetcher).toHaveBeenCalledTimes(1);
    expect(fetcher).toHaveBeenCalledWith("a.test");
  });

  test.each<[string, () => Promise<{ status: "ok"; data: string | null } | { status: "error"; error: string }>]>([
    ["an error", async () => ({ status: "error", error: "boom" })],
    ["null", async () => ({ status: "ok", data: null })],
    ["empty text", async () => ({ status: "ok", data: "  " })],
    ["a thrown failure", async () => Promise.reject(new Error("gone"))],
  ])("%s counts as no icon for good", async (_name, answer) => {
    const fetcher = vi.fn(answer);
    const cache = createFaviconCache(fetcher);
    expect(await cache.get("b.test")).toBeNull();
    expect(cache.peek("b.test")).toBeNull();
    expect(await cache.get("b.test")).toBeNull();
    expect(fetcher).toHaveBeenCalledTimes(1);
  });

  test("an icon that would not load is remembered as none; a blank domain asks nothing", async () => {
    const fetcher = vi.fn(async () => ({ status: "ok" as const, data: "/cache/c.ico" }));
    const cache = createFaviconCache(fetcher);
    expect(await cache.get("c.test")).toBe("/cache/c.ico");
    cache.markMissing("c.test");
    expect(await cache.get("c.test")).toBeNull();
    expect(await cache.get("   ")).toBeNull();
    expect(fetcher).toHaveBeenCalledTimes(1);
  });
});
