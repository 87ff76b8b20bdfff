import { cp, copyFile, mkdir, readFile } from "node:fs/promises";
import { join, sep } from "node:path";

import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

import { withoutBreakpointRules } from "./bundle/breakpointRules";
import { ICON_MODULE, iconModule, splitIconImports } from "./bundle/iconModules";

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

// The first screen's code, everything the entry imports statically, in four
// files of about the same size instead of dozens of small ones: each request
// costs the page's main thread more than its bytes, and Chromium compiles the
// four side by side while the style sheet is parsed. Style sheets stay with
// the entry, in their order. The files carry no hint to compile every
// function up front: that took the background compile of each past 50 ms and
// its hand-over to the main thread about 27 ms, more than the main thread
// spends compiling, on first call, the functions the first render runs.
const firstScreen = [
  { name: "react", test: /node_modules[\\/](react|react-dom|scheduler)[\\/]/ },
  {
    name: "radix",
    test: /node_modules[\\/](@radix-ui|@floating-ui|react-remove-scroll|react-remove-scroll-bar|react-style-singleton|use-callback-ref|use-sidecar|aria-hidden|tslib|get-nonce|classnames)[\\/].*\.[cm]?js$/,
  },
  { name: "vendor", test: /node_modules[\\/].*\.[cm]?js$/ },
  { name: "start" },
].map((group, index, all) => ({ ...group, tags: ["$initial" as const], priority: all.length - index + 1 }));

// The icons of the other screens, one file between them rather than one each.
const laterIcons = { name: "screen-icons", test: /^\0virtual:radix-icon\//, priority: 1 };

// Radix Themes' style sheet without the rules of its breakpoint classes, which
// nothing in the interface sets (bundle/breakpointRules.ts).
function themeStyles(): Plugin {
  const sheet = join("@radix-ui", "themes", "styles.css");
  return {
    name: "vantrel-theme-styles",
    enforce: "pre",
    transform(code, id) {
      if (!id.split("?")[0]!.endsWith(sheet)) return null;
      return { code: withoutBreakpointRules(code), map: null };
    },
  };
}

// Each icon a module of its own, so that it lands with the screens that use it
// (bundle/iconModules.ts).
function iconModules(): Plugin {
  const library = join(import.meta.dirname, "node_modules/@radix-ui/react-icons/dist/react-icons.esm.js");
  let source: Promise<string> | null = null;
  return {
    name: "vantrel-icon-modules",
    apply: "build",
    enforce: "pre",
    transform(code, id) {
      if (id.includes(`${sep}node_modules${sep}`) || !/\.tsx?$/.test(id.split("?")[0]!)) return null;
      const split = splitIconImports(code);
      return split === null ? null : { code: split, map: null };
    },
    resolveId(id) {
      return id.startsWith(ICON_MODULE) ? `\0${id}` : null;
    },
    async load(id) {
      if (!id.startsWith(`\0${ICON_MODULE}`)) return null;
      const name = id.slice(ICON_MODULE.length + 1);
      source ??= readFile(library, "utf8");
      const code = iconModule(await source, name);
      if (code === null) this.error(`@radix-ui/react-icons has no icon ${name}`);
      return code;
    },
  };
}

// The build lands in apps/desktop/dist, which the program's build embeds.
export default defineConfig({
  plugins: [themeStyles(), iconModules(), react(), runtimeFiles()],
  base: "/",
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    // No inline script or data: module: the content security policy admits
    // only the program's own files.
    modulePreload: {
      polyfill: false,
      resolveDependencies: (_file, deps, { hostType }) => (hostType === "html" ? deps : []),
    },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1200,
    rolldownOptions: { output: { codeSplitting: { groups: [...firstScreen, laterIcons] } } },
  },
  test: {
    environment: "jsdom",
    // Component tests render whole screens; on a loaded two-core machine a
    // few take longer than the default five seconds.
    testTimeout: 20000,
    include: ["src/**/*.test.{ts,tsx}", "lint/**/*.test.ts", "bundle/**/*.test.ts"],
    setupFiles: ["src/testSetup.ts"],
  },
});
