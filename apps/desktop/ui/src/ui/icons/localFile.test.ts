import { describe, expect, it, vi } from "vitest";

const TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The server's key for this token (interface_server_test.cpp holds the pair too).
const KEY = "d675defbb0fd4708592f682e5717e223b56456b29e5faebbd2d2060983739830";

vi.mock("../../platform/transport", () => ({
  page: { token: "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", label: "main", native: false },
}));

import {
  canShowLocalFiles,
  iconFileKey,
  iconFileUrl,
  localFileUrl,
  localFilesReady,
  localFilesSettled,
} from "./localFile";

describe("localFileUrl", () => {
  it("derives the server's icon key from the token", async () => {
    expect(await iconFileKey(TOKEN)).toBe(KEY);
  });

  it("addresses a cache file through the interface server's icon route once the key is known", async () => {
    expect(canShowLocalFiles()).toBe(true);
    await localFilesSettled;
    expect(localFilesReady()).toBe(true);
    const cases: Array<[string | null | undefined, string | null]> = [
      ["/home/u/.cache/vantrel/icons/5e.png", "/home/u/.cache/vantrel/icons/5e.png"],
      ["  /c/vantrel/domain-favicons/a.ico \n", "/c/vantrel/domain-favicons/a.ico"],
      // Characters that mean something in a query or fragment stay in the path.
      ["/c/my icons/a&b=c#d?e%20+f.png", "/c/my icons/a&b=c#d?e%20+f.png"],
      ["/c/图标/ä.png", "/c/图标/ä.png"],
      ["", null],
      ["   ", null],
      [null, null],
      [undefined, null],
    ];
    for (const [input, path] of cases) {
      const url = localFileUrl(input);
      if (path === null) {
        expect(url, String(input)).toBeNull();
        continue;
      }
      expect(url, input ?? "").not.toBeNull();
      const parsed = new URL(url ?? "", "http://127.0.0.1:1234/");
      expect(parsed.origin).toBe("http://127.0.0.1:1234");
      expect(parsed.pathname).toBe("/icon-file");
      expect([...parsed.searchParams.keys()]).toEqual(["key", "path"]);
      expect(parsed.searchParams.get("key")).toBe(KEY);
      expect(parsed.searchParams.get("path")).toBe(path);
      expect(parsed.hash).toBe("");
    }
    // Never the token itself, never the asset: scheme.
    expect(localFileUrl("/x.png")).not.toContain(TOKEN);
    expect(localFileUrl("/x.png")).toBe(iconFileUrl("/x.png", KEY));
  });
});
