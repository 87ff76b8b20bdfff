// The backend's commands as the screens call them: the generated binding
// object (every method resolves to a result record and never throws for a
// backend error), the few direct calls that do throw the backend's text, and
// the feedback every call site gives.
import { toast } from "sonner";

import { commands } from "./bindings";
import type { Result } from "./bindings";
import { invoke } from "./transport";

export { commands };
export type { Result };
export { Channel } from "./transport";

// A direct call by name: the command's result itself; a backend failure is
// thrown as its error text.
export function invokeDirect<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(cmd, args);
}

// The backend's text, or the call site's own when that is empty.
export function errorText(error: unknown, fallback: string): string {
  if (typeof error === "string" && error.trim() !== "") return error;
  return fallback;
}

// The one pattern of a call site: a backend error shows its text (or the
// fallback) as a toast, an exception is logged and shows the fallback; the
// data comes back on success, undefined otherwise.
export async function run<T>(call: Promise<Result<T, string>>, fallback: string): Promise<T | undefined> {
  try {
    const result = await call;
    if (result.status === "ok") return result.data;
    toast.error(errorText(result.error, fallback));
  } catch (error) {
    console.error(fallback, error);
    toast.error(fallback);
  }
  return undefined;
}
