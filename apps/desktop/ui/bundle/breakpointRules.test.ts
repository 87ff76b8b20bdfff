// @vitest-environment node
// The theme's style sheet as the build ships it: the rules only a breakpoint
// class reaches are gone, every other rule stays as it was.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

import { describe, expect, test } from "vitest";

import { selectorList, withoutBreakpointRules } from "./breakpointRules";

describe("the theme's breakpoint rules", () => {
  test.each([
    ["a top-level breakpoint rule", ".md\\:rt-r-size-2 { width: 1px; }", ""],
    ["a plain rule", ".rt-r-size-2 { width: 1px; }", ".rt-r-size-2 { width: 1px; }"],
    [
      "a breakpoint block, emptied",
      "@media (min-width: 768px) { .sm\\:rt-r-p-2 { padding: 1px; } .rt-Button:where(.sm\\:rt-r-size-1) { height: 2px; } }",
      "",
    ],
    [
      "a block that keeps what is not a breakpoint rule",
      "@media (hover: hover) { .xs\\:rt-a { color: red; } .rt-b:hover { color: blue; } }",
      "@media (hover: hover) { .rt-b:hover { color: blue; }\n}",
    ],
    [
      "a selector list with a selector that needs no breakpoint class",
      ".lg\\:rt-a, .rt-b { color: red; }",
      ".lg\\:rt-a, .rt-b { color: red; }",
    ],
    ["commas inside a pseudo-class belong to one selector", ".rt-a:where(.rt-b, .xl\\:rt-c) { color: red; }", ""],
    [
      "braces and semicolons in strings and comments",
      ".rt-a::after { content: \"}; {\"; } /* } .md\\:rt-b { */ .md\\:rt-c { content: '{'; }",
      '.rt-a::after { content: "}; {"; }',
    ],
    [
      "a comment naming a breakpoint class before a plain rule",
      "/* .md\\:rt-a */ .rt-b { top: 0 }",
      "/* .md\\:rt-a */ .rt-b { top: 0 }",
    ],
    [
      "font faces, key frames and other at-rules stay whole",
      "@font-face { font-family: x; } @keyframes k { from { top: 0 } } @supports (x: y) { .md\\:rt-a { top: 0 } } @import 'a.css';",
      "@font-face { font-family: x; } @keyframes k { from { top: 0 } } @supports (x: y) { .md\\:rt-a { top: 0 } } @import 'a.css';",
    ],
    ["a class named like a breakpoint without the escaped colon", ".md-rt-a { top: 0 }", ".md-rt-a { top: 0 }"],
  ])("%s", (_, css, expected) => {
    expect(withoutBreakpointRules(css).trim()).toBe(expected);
  });

  test("splits selector lists outside parentheses and brackets", () => {
    expect(selectorList(".a, .b:where(.c, .d), [data-x='1,2'], .e\\,f")).toEqual([
      ".a",
      ".b:where(.c, .d)",
      "[data-x='1,2']",
      ".e\\,f",
    ]);
  });

  test("unbalanced braces fail the build instead of shipping a cut sheet", () => {
    expect(() => withoutBreakpointRules(".a { top: 0")).toThrow(/unbalanced/);
    expect(() => withoutBreakpointRules(".a { top: 0 } }")).toThrow(/unbalanced/);
  });

  test("the library's sheet keeps every rule but the breakpoint ones", () => {
    const require = createRequire(import.meta.url);
    const sheet = readFileSync(require.resolve("@radix-ui/themes/styles.css"), "utf8");
    const pruned = withoutBreakpointRules(sheet);
    expect(pruned).not.toMatch(/\.(?:xs|sm|md|lg|xl)\\:/);
    // What is left is the sheet less its breakpoint rules, byte for byte in
    // order: every kept statement is found in the original, in sequence.
    const rules = (css: string) => css.match(/[^{}]+\{[^{}]*\}/g)?.map((rule) => rule.trim()) ?? [];
    const kept = rules(pruned);
    const all = rules(sheet).filter((rule) => !/\.(?:xs|sm|md|lg|xl)\\:/.test(rule.slice(0, rule.indexOf("{"))));
    expect(kept).toEqual(all);
    expect(pruned.length).toBeLessThan(sheet.length * 0.6);
  });
});
