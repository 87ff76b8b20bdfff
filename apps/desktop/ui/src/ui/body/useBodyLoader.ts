// A body on demand: the inline body when there is one, else one fetch of
// get_session_body while the tab is open. A session's body is stored only
// once the session is written, a moment after it ends: a fetch that finds no
// stored session is tried again a few times, and any failed one once more
// when the part's record changes (a later event of the session).
import { useCallback, useEffect, useRef, useState } from "react";

import { page } from "../../platform/transport";
import { commands, run } from "../../platform/commands";
import type { InlineBody } from "../../models/session";
import { isBodyEmpty, normalizeBody } from "./bodyLogic";

export type BodyDirection = "request" | "response";
export type BodyValue = string | Uint8Array;

export interface BodyLoader {
  body: BodyValue | null;
  loading: boolean;
  error: string | null;
  loadBody: () => Promise<BodyValue | null>;
}

const bodyTypeOf = (direction: BodyDirection) => (direction === "request" ? "Request" : "Response");

// The waits before the fetches after one that found no stored session.
export const BODY_RETRY_MS = [150, 300, 600, 1200, 2400];

// The backend's answer for a session it has not written (yet): any other
// failure is shown at once.
const notStoredYet = (error: unknown) => error instanceof Error && error.message.includes("Record not found");

// A failure is thrown with the backend's text, which the tab shows.
async function fetchBody(sessionId: string, direction: BodyDirection): Promise<Uint8Array> {
  let failure = "加载失败";
  const data: ArrayLike<number> | undefined = await run(commands.getSessionBody(sessionId, bodyTypeOf(direction)), {
    fallback: "加载失败",
    report: (text) => (failure = text.trim()),
  });
  if (data === undefined) throw new Error(failure);
  // A binary answer is already the bytes (see transport.ts).
  return data instanceof Uint8Array ? data : Uint8Array.from(data);
}

export function useBodyLoader(
  sessionId: string,
  direction: BodyDirection,
  storage: "file" | "inline",
  bodySize: number | null | undefined,
  inlineBody: InlineBody | null | undefined,
  enabled: boolean,
  // The part's record as it is now: a failed fetch is tried again when it changes.
  revision?: unknown,
): BodyLoader {
  const [loaded, setLoaded] = useState<{ key: string; body: Uint8Array | null; error: string | null } | null>(null);
  const [loadingKey, setLoadingKey] = useState<string | null>(null);
  const key = `${sessionId}\u0000${direction}`;
  const inline = isBodyEmpty(inlineBody) ? null : normalizeBody(inlineBody);
  const inShell = Boolean(page.token);
  const wanted = inline === null && (storage === "file" || (bodySize ?? 0) > 0);
  // One fetch per session and direction; a result lands only while its
  // session is still the one shown.
  const shownKey = useRef(key);
  shownKey.current = key;
  const requested = useRef<{ key: string; revision: unknown } | null>(null);
  const retryTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const failed = loaded?.key === key && loaded.error !== null;

  useEffect(() => {
    if (!enabled || !wanted || !inShell) return;
    const last = requested.current;
    if (last?.key === key && !(failed && last.revision !== revision)) return;
    requested.current = { key, revision };
    if (failed) setLoaded(null);
    setLoadingKey(key);
    const attempt = (retry: number) => {
      fetchBody(sessionId, direction).then(
        (body) => {
          if (shownKey.current !== key) return;
          setLoaded({ key, body, error: null });
          setLoadingKey((current) => (current === key ? null : current));
        },
        (error: unknown) => {
          if (shownKey.current !== key) return;
          if (retry < BODY_RETRY_MS.length && notStoredYet(error)) {
            retryTimer.current = setTimeout(() => attempt(retry + 1), BODY_RETRY_MS[retry]);
            return;
          }
          setLoaded({ key, body: null, error: error instanceof Error ? error.message : "加载失败" });
          setLoadingKey((current) => (current === key ? null : current));
        },
      );
    };
    clearTimeout(retryTimer.current);
    attempt(0);
  }, [enabled, wanted, inShell, key, sessionId, direction, failed, revision]);
  // Another session shown, or none: no more tries for this one.
  useEffect(() => () => clearTimeout(retryTimer.current), [key]);

  const current = loaded?.key === key ? loaded : null;
  const body = inline ?? current?.body ?? null;
  const loadBody = useCallback(async (): Promise<BodyValue | null> => {
    if (inline !== null) return inline;
    if (current?.body) return current.body;
    if (!wanted) return null;
    return fetchBody(sessionId, direction);
  }, [inline, current, wanted, sessionId, direction]);

  return {
    body,
    loading: loadingKey === key && !current && inline === null,
    error: inline === null ? (current?.error ?? null) : null,
    loadBody,
  };
}
