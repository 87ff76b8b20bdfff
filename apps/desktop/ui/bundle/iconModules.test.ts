// @vitest-environment node
// Each icon cut out of the library draws what the library's own export
// draws, and the screens' imports of the library become one import per icon.
import { readFileSync } from "node:fs";
import { join } from "node:path";

import * as library from "@radix-ui/react-icons";
import { createElement, forwardRef } from "react";
import type { ComponentType } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, test } from "vitest";

import { ICON_MODULE, iconModule, splitIconImports } from "./iconModules";

const source = readFileSync(
  join(import.meta.dirname, "../node_modules/@radix-ui/react-icons/dist/react-icons.esm.js"),
  "utf8",
);

// The module's code run with its one import given.
function load(code: string): Record<string, unknown> {
  const body = code
    .replace('import { forwardRef, createElement } from "react";', "")
    .replace(/export \{ (\w+) \};/, "return { $1 };");
  // eslint-disable-next-line @typescript-eslint/no-implied-eval
  return new Function("forwardRef", "createElement", body)(forwardRef, createElement) as Record<string, unknown>;
}

describe("icons cut out of the library", () => {
  const names = Object.keys(library);

  test("the library's every icon", () => {
    expect(names.length).toBeGreaterThan(300);
  });

  test.each(names)("%s draws as the library's", (name) => {
    const code = iconModule(source, name);
    expect(code).not.toBeNull();
    const Icon = load(code!)[name] as ComponentType<Record<string, unknown>>;
    const Original = (library as unknown as Record<string, ComponentType<Record<string, unknown>>>)[name]!;
    for (const props of [{}, { color: "red", width: 20, className: "x" }]) {
      expect(renderToStaticMarkup(createElement(Icon, props))).toBe(
        renderToStaticMarkup(createElement(Original, props)),
      );
    }
  });

  test("a name the library does not have gives no module", () => {
    expect(iconModule(source, "NoSuchIcon")).toBeNull();
    expect(iconModule(source, "../x")).toBeNull();
  });
});

describe("imports of the library", () => {
  test.each([
    [
      "one line",
      'import { GearIcon, ReloadIcon } from "@radix-ui/react-icons";\nx();',
      `import { GearIcon } from "${ICON_MODULE}GearIcon";\nimport { ReloadIcon } from "${ICON_MODULE}ReloadIcon";\nx();`,
    ],
    [
      "several lines, a trailing comma and a renamed icon",
      'import {\n  GearIcon,\n  ReloadIcon as Reload,\n} from "@radix-ui/react-icons";',
      `import { GearIcon } from "${ICON_MODULE}GearIcon";\nimport { ReloadIcon as Reload } from "${ICON_MODULE}ReloadIcon";`,
    ],
    ["a type alone stays", 'import { type IconProps } from "@radix-ui/react-icons";', null],
    ["a module without the library", 'import { Button } from "@radix-ui/themes";', null],
  ])("%s", (_, code, expected) => {
    expect(splitIconImports(code)).toBe(expected);
  });
});
