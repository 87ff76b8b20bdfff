// Radix Themes' style sheet carries, for each of its five breakpoints, a copy
// of every size, spacing and layout rule keyed by a class such as
// `md:rt-r-size-2`. The components add those classes only for a prop given as
// an object of breakpoints (`size={{ initial: "1", md: "2" }}`), which the
// interface never does (lint/responsive.js keeps it so), so the copies are
// half the sheet's bytes and parse time for rules that match nothing.
// The sheet is the library's built file, without nesting; this reads its
// statements with strings, comments and parentheses accounted for, and drops
// the rules whose every selector needs a breakpoint class, then the blocks
// that are left empty.

const BREAKPOINT_CLASS = /\.(?:xs|sm|md|lg|xl)\\:/;

interface Statement {
  // From the statement's first character to its `;` or closing `}`.
  text: string;
  // The text before the block, or null for a statement without one.
  prelude: string | null;
  // The text inside the block's braces.
  body: string;
}

// The statements of `css` at its own top level.
function statements(css: string): Statement[] {
  const out: Statement[] = [];
  let start = 0;
  let depth = 0;
  let open = -1;
  for (let i = 0; i < css.length; i++) {
    const c = css[i];
    if (c === "/" && css[i + 1] === "*") {
      const end = css.indexOf("*/", i + 2);
      i = end < 0 ? css.length : end + 1;
    } else if (c === '"' || c === "'") {
      for (i++; i < css.length && css[i] !== c; i++) if (css[i] === "\\") i++;
    } else if (c === "\\") {
      i++;
    } else if (c === "{") {
      if (depth === 0) open = i;
      depth++;
    } else if (c === "}") {
      depth--;
      if (depth < 0) throw new Error(`unbalanced "}" at ${i}`);
      if (depth === 0) {
        out.push({ text: css.slice(start, i + 1), prelude: css.slice(start, open), body: css.slice(open + 1, i) });
        start = i + 1;
      }
    } else if (c === ";" && depth === 0) {
      out.push({ text: css.slice(start, i + 1), prelude: null, body: "" });
      start = i + 1;
    }
  }
  if (depth !== 0) throw new Error("unbalanced braces at the end of the style sheet");
  if (css.slice(start).trim()) out.push({ text: css.slice(start), prelude: null, body: "" });
  return out;
}

// The selectors of a rule's prelude, split at the commas outside parentheses
// and brackets (`:where(.a, .b)` is one selector).
export function selectorList(prelude: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < prelude.length; i++) {
    const c = prelude[i];
    if (c === "\\") i++;
    else if (c === "(" || c === "[") depth++;
    else if (c === ")" || c === "]") depth--;
    else if (c === "," && depth === 0) {
      out.push(prelude.slice(start, i).trim());
      start = i + 1;
    }
  }
  out.push(prelude.slice(start).trim());
  return out;
}

// A comment before a rule is part of its prelude and says nothing of it.
function onlyAtBreakpoints(prelude: string): boolean {
  const selectors = prelude.replace(/\/\*[\s\S]*?\*\//g, "");
  return selectorList(selectors).every((selector) => BREAKPOINT_CLASS.test(selector));
}

// `css` without its breakpoint rules: those at the top and those inside
// @media blocks (other at-rules are kept whole).
export function withoutBreakpointRules(css: string): string {
  const kept: string[] = [];
  for (const statement of statements(css)) {
    const prelude = statement.prelude?.trim() ?? null;
    if (prelude === null || prelude.startsWith("@font-face") || prelude.startsWith("@keyframes")) {
      kept.push(statement.text);
    } else if (prelude.startsWith("@media")) {
      const inner = statements(statement.body).filter(
        (rule) => rule.prelude === null || rule.prelude.trim().startsWith("@") || !onlyAtBreakpoints(rule.prelude),
      );
      if (inner.some((rule) => rule.text.trim()))
        kept.push(`${statement.prelude}{${inner.map((r) => r.text).join("")}\n}`);
    } else if (prelude.startsWith("@") || !onlyAtBreakpoints(prelude)) {
      kept.push(statement.text);
    }
  }
  return kept.join("");
}
