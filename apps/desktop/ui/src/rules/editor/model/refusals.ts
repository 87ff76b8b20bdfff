// The backend's refusal of a pattern it cannot compile, read back onto the
// field of the working copy it came from. The proxy's regex dialect is not
// the browser's, so only the backend can say whether a pattern is good.
import { normalizeDnsActions, sortActionsByWeight } from "../../model";
import type { Rule } from "../../model";

// A field of the working copy: a host matcher by position, the path, a query
// or header condition by name, or an operation of an action.
export type FieldTarget =
  | { kind: "host"; index: number }
  | { kind: "path" }
  | { kind: "query" | "headers"; name: string }
  | { kind: "operation"; actionId: string; index: number };

export interface FieldRefusal {
  target: FieldTarget;
  message: string;
}

const PATTERN_REFUSAL = /正则表达式无法编译 \((.+?)\): ([\s\S]*)$/;

// The key path the backend names, in the stored form, as a field of `sent`,
// whose actions the backend keeps in the order of their stages.
function targetOf(path: string, sent: Rule): FieldTarget | null {
  let found: RegExpExecArray | null;
  if (path === "match.domain.value") return { kind: "host", index: 0 };
  if ((found = /^match\.domains\[(\d+)\]\.value$/.exec(path))) return { kind: "host", index: Number(found[1]) };
  if (path === "match.path.value") return { kind: "path" };
  if ((found = /^match\.(query|headers)\.(.*)\.value$/.exec(path)))
    return { kind: found[1] as "query" | "headers", name: found[2]! };
  if ((found = /^actions\[(\d+)\]\.operations\[(\d+)\]\.find$/.exec(path))) {
    const action = sortActionsByWeight(normalizeDnsActions(sent.actions))[Number(found[1])];
    if (!action?.id) return null;
    return { kind: "operation", actionId: action.id, index: Number(found[2]) };
  }
  return null;
}

// The refusal's place and message, or null when the text is no pattern
// refusal or names a field the editor does not show.
export function readPatternRefusal(text: string, sent: Rule): FieldRefusal | null {
  const found = PATTERN_REFUSAL.exec(text);
  if (!found) return null;
  const target = targetOf(found[1]!, sent);
  return target ? { target, message: `正则表达式无法编译: ${found[2]!.trim()}` } : null;
}

export function sameTarget(a: FieldTarget, b: FieldTarget): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}
