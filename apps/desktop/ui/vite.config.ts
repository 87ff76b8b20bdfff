import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The build lands in apps/desktop/dist, which the program's build embeds.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    // No inline script or data: module: the content security policy admits
    // only the program's own files.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1200,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
