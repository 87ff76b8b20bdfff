import { defineConfig } from "vitest/config";

// The browser tests: Chromium against the real program, one program per file.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    testTimeout: 60000,
    hookTimeout: 60000,
    // One file at a time: each runs a program and a browser of its own, and
    // two side by side on a loaded two-core machine miss each other's timing.
    fileParallelism: false,
    maxWorkers: 1,
  },
});
