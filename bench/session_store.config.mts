// Runs bench/session_store.bench.ts with the interface project's modules.
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

export default {
  root: resolve(here, ".."),
  test: {
    environment: "node",
    include: ["bench/session_store.bench.ts"],
    testTimeout: 120000,
  },
};
