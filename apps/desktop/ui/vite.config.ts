import { cp, copyFile, mkdir } from "node:fs/promises";
import { join, sep } from "node:path";

import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// Files loaded at run time by path rather than bundled: the code editor from
// /min/vs/ (its own loader and workers; the translations are left out, the
// editor runs in English), jq's wasm module beside the jq worker, and the
// shell parser's two wasm modules, which the cURL converter asks for at the
// site's root ("/tree-sitter.wasm", "/tree-sitter-bash.wasm").
function runtimeFiles(): Plugin {
  const modules = join(import.meta.dirname, "node_modules");
  return {
    name: "vantrel-runtime-files",
    apply: "build",
    async writeBundle(options) {
      const out = options.dir ?? join(import.meta.dirname, "../dist");
      await cp(join(modules, "monaco-editor/min/vs"), join(out, "min/vs"), {
        recursive: true,
        filter: (source) => !source.includes(`${sep}nls${sep}lang`) && !source.endsWith(".d.ts"),
      });
      await mkdir(join(out, "assets"), { recursive: true });
      await copyFile(join(modules, "jq-web/jq.wasm"), join(out, "assets/jq.wasm"));
      await copyFile(join(modules, "web-tree-sitter/tree-sitter.wasm"), join(out, "tree-sitter.wasm"));
      await copyFile(join(modules, "curlconverter/dist/tree-sitter-bash.wasm"), join(out, "tree-sitter-bash.wasm"));
    },
  };
}

// The build lands in apps/desktop/dist, which the program's build embeds.
export default defineConfig({
  plugins: [react(), runtimeFiles()],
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
    // Component tests render whole screens; on a loaded two-core machine a
    // few take longer than the default five seconds.
    testTimeout: 20000,
    include: ["src/**/*.test.{ts,tsx}", "lint/**/*.test.ts"],
    setupFiles: ["src/testSetup.ts"],
  },
});
