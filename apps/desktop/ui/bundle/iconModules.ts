// The icon library is one module of three hundred icons. The build keeps only
// the icons some screen imports, but a module lands whole in one file, so the
// first screen's script carried every icon of every screen (about 60 KB,
// compiled before the first paint). Here each imported icon becomes a module
// of its own, cut from the library's file, and lands with the screens that
// use it.

// What the screens import instead; the build resolves it to "\0" and the same.
export const ICON_MODULE = "virtual:radix-icon/";

const PACKAGE = "@radix-ui/react-icons";
const IMPORT = /import\s*\{([^}]*)\}\s*from\s*["']@radix-ui\/react-icons["'];?/g;

// The module's imports of the library, one per icon; null when it has none
// (or imports only types, which the type check handles on its own).
export function splitIconImports(code: string): string | null {
  if (!code.includes(PACKAGE)) return null;
  let changed = false;
  const out = code.replace(IMPORT, (whole, names: string) => {
    const specifiers = names
      .split(",")
      .map((s) => s.trim())
      .filter((s) => s !== "" && !s.startsWith("type "));
    if (specifiers.length === 0) return whole;
    changed = true;
    return specifiers
      .map((specifier) => {
        const name = specifier.split(/\s+as\s+/)[0]!;
        return `import { ${specifier} } from "${ICON_MODULE}${name}";`;
      })
      .join("\n");
  });
  return changed ? out : null;
}

// One icon's module: the library's helper and the icon's own statements. Null
// for a name the library does not have.
export function iconModule(library: string, name: string): string | null {
  if (!/^[A-Za-z0-9]+$/.test(name)) return null;
  const start = library.indexOf(`\nvar ${name} = `);
  if (start < 0) return null;
  const end = library.indexOf("\n});\n", start);
  if (end < 0) return null;
  const body = library.slice(start + 1, end + 5);
  // The excluded-props list the icon's body names, declared just before it.
  const excluded = /_objectWithoutPropertiesLoose\(_ref, (_excluded[\w$]*)\)/.exec(body)?.[1];
  const helperStart = library.indexOf("function _objectWithoutPropertiesLoose");
  const helperEnd = library.indexOf("\n}\n", helperStart);
  if (!excluded || helperStart < 0 || helperEnd < 0) return null;
  return [
    'import { forwardRef, createElement } from "react";',
    library.slice(helperStart, helperEnd + 2),
    `var ${excluded} = ["color"];`,
    body,
    `export { ${name} };`,
    "",
  ].join("\n");
}
