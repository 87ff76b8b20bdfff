// The interface's lint: the direction of imports between its folders
// (lint/floors.js), no prop given per breakpoint (lint/responsive.js), and
// files and components kept to a size one can read.
import tsParser from "@typescript-eslint/parser";

import floors from "./lint/floors.js";
import responsive from "./lint/responsive.js";

const tests = ["**/*.test.ts", "**/*.test.tsx", "src/testSetup.ts", "tests/**"];

export default [
  { ignores: ["src/platform/bindings.ts"] },
  {
    files: ["src/**/*.{ts,tsx}", "tests/**/*.ts"],
    languageOptions: { parser: tsParser, ecmaVersion: "latest", sourceType: "module" },
    linterOptions: { reportUnusedDisableDirectives: "off" },
    plugins: { vantrel: { rules: { ...floors.rules, ...responsive.rules } } },
    rules: {
      "max-lines": ["error", { max: 450 }],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: tests,
    rules: {
      "vantrel/floors": "error",
      "vantrel/responsive": "error",
    },
  },
  {
    // A component stays short enough to read in one go.
    files: ["src/**/*.tsx"],
    ignores: tests,
    rules: {
      "max-lines-per-function": ["error", { max: 200 }],
    },
  },
];
