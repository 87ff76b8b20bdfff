import { readFileSync } from "node:fs";
import { join } from "node:path";

import { expect, test } from "vitest";

// Everything that can reach the bundle is permissively licensed: no GPL or AGPL.
test("every package the interface ships is permissively licensed", () => {
  const lock = JSON.parse(readFileSync(join(__dirname, "../package-lock.json"), "utf8")) as {
    packages: Record<string, { license?: string; dev?: boolean }>;
  };
  const permissiveLicence =
    /^(MIT|ISC|Apache-2\.0|BSD-2-Clause|BSD-3-Clause|0BSD|BlueOak-1\.0\.0|CC0-1\.0|MIT-0|Unlicense)$/;
  // A choice of licences ("A OR B") is fine when one of them is; a package
  // under several at once ("A AND B") needs every one to be.
  const permissive = {
    test(expression: string): boolean {
      const bare = expression.replace(/^\((.*)\)$/, "$1").trim();
      if (bare.includes(" OR ")) return bare.split(" OR ").some((part) => permissive.test(part));
      if (bare.includes(" AND ")) return bare.split(" AND ").every((part) => permissive.test(part));
      return permissiveLicence.test(bare);
    },
  };
  const shipped = Object.entries(lock.packages).filter(([path, entry]) => path !== "" && !entry.dev);
  expect(shipped.length).toBeGreaterThan(0);
  const others = shipped
    .filter(([, entry]) => !permissive.test(entry.license ?? ""))
    .map(([path, entry]) => `${path}: ${entry.license}`);
  expect(others).toEqual([]);
});
