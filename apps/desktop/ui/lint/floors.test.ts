// @vitest-environment node
// The import direction between the interface's folders, as the lint enforces
// it: each case lints one import written in a file of the named folder.
import { join } from "node:path";

import { ESLint } from "eslint";
import { describe, expect, test } from "vitest";

const ui = join(import.meta.dirname, "..");
const eslint = new ESLint({ cwd: ui });

async function floorsProblems(file: string, specifier: string): Promise<string[]> {
  const [result] = await eslint.lintText(`import { x } from "${specifier}";\nexport const y = x;\n`, {
    filePath: join(ui, file),
  });
  return (result?.messages ?? []).filter((m) => m.ruleId === "vantrel/floors").map((m) => m.message);
}

describe("the folders' import direction", () => {
  test.each([
    // A screen takes the ground floor and the shared pieces, never the frame
    // or another screen.
    ["src/sessions/table/x.ts", "../../platform/commands", true],
    ["src/sessions/table/x.ts", "../../models/session", true],
    ["src/sessions/table/x.ts", "../../ui/clipboard", true],
    ["src/sessions/table/x.ts", "../filters/filters", true],
    ["src/sessions/table/x.ts", "../../frame/App", false],
    ["src/rules/x.ts", "../frame/toolbar/toolbarLogic", false],
    ["src/request/x.ts", "../sessions/sessionStore", false],
    ["src/tools/x.ts", "../rules/model", false],
    // The floors below take only what is below them.
    ["src/ui/body/x.ts", "../../models/preferences/PreferencesProvider", true],
    ["src/ui/body/x.ts", "../../sessions/types", false],
    ["src/models/x.ts", "../platform/bindings", true],
    ["src/models/x.ts", "../ui/clipboard", false],
    ["src/platform/x.ts", "../models/proxyStore", false],
    // The frame composes the screens; the page's root takes anything.
    ["src/frame/x.ts", "../sessions/screen", true],
    ["src/main.tsx", "./frame/App", true],
    // Tests compose screens as the frame does.
    ["src/sessions/x.test.ts", "../frame/screenActions", true],
  ])("%s importing %s: allowed %s", async (file, specifier, allowed) => {
    const problems = await floorsProblems(file, specifier);
    expect(problems.length === 0).toBe(allowed);
  });

  test("a refusal names both folders and what the importer may take", async () => {
    expect(await floorsProblems("src/sessions/x.ts", "../frame/App")).toEqual([
      "sessions/ may not import frame/ (../frame/App): sessions/ imports only platform/, models/, ui/.",
    ]);
  });

  test("a folder the lint does not know is named", async () => {
    const [result] = await eslint.lintText("export const y = 1;\n", { filePath: join(ui, "src/extras/x.ts") });
    expect(result?.messages.map((m) => m.message)).toEqual([
      "extras/ is not one of the interface's folders; add it to lint/floors.js.",
    ]);
  });
});
