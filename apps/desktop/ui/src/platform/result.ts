// Reading a command's result record and a failure's text, with no feedback:
// the call-site helpers of commands.ts show failures, and code that handles a
// failure its own way reads it here.
import type { Result } from "./bindings";

// The backend's text, or the call site's own when that is empty.
export function errorText(error: unknown, fallback: string): string {
  if (typeof error === "string" && error.trim() !== "") return error;
  return fallback;
}

// The text of a failure that is not a backend result: a direct call's
// rejection (the backend's text), an exception's message, or the fallback.
export function thrownText(error: unknown, fallback: string): string {
  if (typeof error === "string") return errorText(error, fallback);
  if (error instanceof Error && error.message.trim() !== "") return error.message;
  return fallback;
}

// A result read without reporting it: its data, or the failure's text (the
// backend's, else the fallback), for code that handles a failure its own way
// (the connect launchers raise it as the text the user reads).
export function readResult<T>(
  result: Result<T, string>,
  fallback: string,
): { ok: true; data: T } | { ok: false; error: string } {
  return result.status === "ok"
    ? { ok: true, data: result.data }
    : { ok: false, error: errorText(result.error, fallback) };
}
