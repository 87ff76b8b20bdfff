// The interface's floors, from the ground up: a folder of src/ imports only
// itself and the folders below it. Tests are left out: they compose screens
// as the frame does.
//
//   platform/   the road to the backend and the shell
//   models/     state and shapes shared by several screens
//   ui/         pieces with no feature knowledge
//   screens     sessions/, rules/, breakpoints/, request/, tools/, connect/
//   frame/      composes the screens into windows
import { dirname, relative, resolve, sep } from "node:path";

const SCREENS = ["sessions", "rules", "breakpoints", "request", "tools", "connect"];

// What each top folder may import besides itself.
export const FLOORS = {
  platform: [],
  models: ["platform"],
  ui: ["platform", "models"],
  ...Object.fromEntries(SCREENS.map((screen) => [screen, ["platform", "models", "ui"]])),
  frame: ["platform", "models", "ui", ...SCREENS],
};

// The top folder of `file` under `src`, or null for a file outside it or at
// its root (main.tsx composes everything).
function floorOf(src, file) {
  const path = relative(src, file);
  if (path.startsWith("..") || !path.includes(sep)) return null;
  return path.split(sep)[0];
}

export const floorsRule = {
  meta: {
    type: "problem",
    docs: { description: "A folder of the interface imports only the folders below it." },
    schema: [{ type: "object", properties: { src: { type: "string" } }, additionalProperties: false }],
    messages: {
      upward: "{{from}}/ may not import {{to}}/ ({{specifier}}): {{from}}/ imports only {{allowed}}.",
      unknown: "{{from}}/ is not one of the interface's folders; add it to lint/floors.js.",
    },
  },
  create(context) {
    const src = context.options[0]?.src ?? resolve(context.cwd, "src");
    const file = context.filename;
    const from = floorOf(src, file);
    if (from === null) return {};
    if (!(from in FLOORS)) {
      return {
        Program(node) {
          context.report({ node, messageId: "unknown", data: { from } });
        },
      };
    }
    const check = (node, source) => {
      if (!source || typeof source.value !== "string" || !source.value.startsWith(".")) return;
      const to = floorOf(src, resolve(dirname(file), source.value));
      if (to === null || to === from || FLOORS[from].includes(to)) return;
      const allowed = FLOORS[from].length ? FLOORS[from].map((name) => `${name}/`).join(", ") : "itself";
      context.report({ node, messageId: "upward", data: { from, to, specifier: source.value, allowed } });
    };
    return {
      ImportDeclaration: (node) => check(node, node.source),
      ExportNamedDeclaration: (node) => check(node, node.source),
      ExportAllDeclaration: (node) => check(node, node.source),
      ImportExpression: (node) => check(node, node.source.type === "Literal" ? node.source : null),
    };
  },
};

export default { rules: { floors: floorsRule } };
