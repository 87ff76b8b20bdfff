import { defineConfig } from "vitest/config";

// The browser tests: Chromium against the real program, one program per file.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    testTimeout: 60000,
    hookTimeout: 60000,
    fileParallelism: true,
    maxWorkers: 2,
    // The machines that run these are shared and often loaded: a test that
    // fails runs once more, and the report still names it as retried.
    retry: 1,
  },
});
