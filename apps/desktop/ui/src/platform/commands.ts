// The backend's commands as the screens call them: the generated binding
// object (every method resolves to a result record and never throws for a
// backend error), the few direct calls that do throw the backend's text, and
// the feedback every call site gives.
import { toast } from "sonner";

import { commands } from "./bindings";
import type { Result } from "./bindings";
import { errorText, thrownText } from "./result";
import { TransportError } from "./transport";

export { commands };
export { direct } from "./bindings";
export type { Result };
export { errorText, readResult, thrownText } from "./result";
export { Channel } from "./transport";

// How a call site's failure reaches the user.
export interface RunOptions {
  // The text shown when the backend gave none, or the call failed on its way.
  fallback: string;
  // A toast (the default); the console only, for reads the user did not ask
  // for; or the screen's own way of showing the text (a toast above an open
  // dialog, a line in a form).
  report?: "toast" | "console" | ((text: string) => void);
  // The text of a call that failed on its way (an exception): the fallback,
  // or with `thrownMessage` the exception's own message when it has one.
  thrownMessage?: boolean;
  // False for a failure the call site answers in its own way (a count, an
  // empty view, a text it passes on) without a line in the console.
  log?: boolean;
}

function options(given: string | RunOptions): RunOptions {
  return typeof given === "string" ? { fallback: given } : given;
}

// A failure's line in the console. A call that never reached the backend is
// the lost connection the frame already shows, and a read is made again once
// it is back: a warning only.
function log(opts: RunOptions, error: unknown): void {
  if (opts.log === false) return;
  if (error instanceof TransportError) console.warn(opts.fallback, error.message);
  else console.error(opts.fallback, error);
}

// A failure's toast: what failed in the screen's own words, with the
// backend's text (often English) as its detail, never that text alone.
export function failureToast(title: string, detail?: string, options?: { toasterId?: string }): void {
  const shown = detail?.trim();
  const description = shown === undefined || shown === "" || shown === title ? {} : { description: shown };
  if (options === undefined && description.description === undefined) toast.error(title);
  else toast.error(title, { ...options, ...description });
}

function report(given: RunOptions, text: string): void {
  const to = given.report ?? "toast";
  if (to === "toast") failureToast(given.fallback, text);
  else if (to !== "console") to(text);
}

// Awaits a binding call; a failure is logged and reported.
async function settle<T>(
  call: Promise<Result<T, string>>,
  opts: RunOptions,
): Promise<{ ok: true; data: T } | { ok: false }> {
  try {
    const result = await call;
    if (result.status === "ok") return { ok: true, data: result.data };
    log(opts, result.error);
    report(opts, errorText(result.error, opts.fallback));
  } catch (error) {
    log(opts, error);
    report(opts, opts.thrownMessage ? thrownText(error, opts.fallback) : opts.fallback);
  }
  return { ok: false };
}

// The one pattern of a call site: a backend error is logged and shown with
// its text (or the fallback), an exception is logged and shows the fallback;
// the data comes back on success, undefined otherwise.
export async function run<T>(call: Promise<Result<T, string>>, given: string | RunOptions): Promise<T | undefined> {
  const settled = await settle(call, options(given));
  return settled.ok ? settled.data : undefined;
}

// run() for a call whose data the call site does not need: whether it succeeded.
export async function runOk(call: Promise<Result<unknown, string>>, given: string | RunOptions): Promise<boolean> {
  return (await settle(call, options(given))).ok;
}

// run() for a direct call, which rejects with the backend's text: that text
// is taken as the backend's error result, anything else as a call that failed
// on its way. The data, or undefined once the failure is shown.
export function runDirect<T>(call: Promise<T>, given: string | RunOptions): Promise<T | undefined> {
  const result = call.then(
    (data): Result<T, string> => ({ status: "ok", data }),
    (error: unknown): Result<T, string> => {
      if (typeof error === "string") return { status: "error", error };
      throw error;
    },
  );
  return run(result, given);
}
