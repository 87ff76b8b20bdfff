// @vitest-environment node
// Component props given per breakpoint, which the shipped style sheet has no
// rules for: each case lints one element written in a screen's file.
import { join } from "node:path";

import { ESLint } from "eslint";
import { describe, expect, test } from "vitest";

const ui = join(import.meta.dirname, "..");
const eslint = new ESLint({ cwd: ui });

async function responsiveProblems(element: string): Promise<string[]> {
  const [result] = await eslint.lintText(`export const y = ${element};\n`, {
    filePath: join(ui, "src/sessions/table/x.tsx"),
  });
  return (result?.messages ?? []).filter((m) => m.ruleId === "vantrel/responsive").map((m) => m.message);
}

describe("props given per breakpoint", () => {
  test.each([
    ['<Button size={{ initial: "1", md: "2" }} />', ["size is given per breakpoint (initial)"]],
    ['<Flex p={{ sm: "2" }} />', ["p is given per breakpoint (sm)"]],
    ['<Box width={{ "xl": "10px" }} />', ["width is given per breakpoint (xl)"]],
    ['<Button size="2" />', []],
    ["<div style={{ width: 1, md: 2 }} />", ["style is given per breakpoint (md)"]],
    ["<Tooltip content={{ label: 1 }} />", []],
    ["<Flex {...props} />", []],
  ])("%s", async (element, expected) => {
    const problems = await responsiveProblems(element);
    expect(problems.map((p) => p.split(";")[0])).toEqual(expected);
  });
});
