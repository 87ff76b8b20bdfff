// The body as shown: decoded through decompress_content when its
// Content-Encoding says so, else as stored.
import { useEffect, useState } from "react";

import { commands, run } from "../../platform/commands";
import { type BodyEncoding, bodyBytes, decodeCacheKey } from "./bodyLogic";
import { cachedDecoded, forgetDecoded, storeDecoded } from "./decodeCache";
import type { BodyValue } from "./useBodyLoader";

export type DecodeState =
  { kind: "none" } | { kind: "decoding" } | { kind: "decoded"; bytes: Uint8Array } | { kind: "failed"; error: string };

const DECODE_FAILED = "解压 Body 失败:";

// `owner` names whose body it is (a session and its part).
export function useDecodedBody(body: BodyValue | null, encoding: BodyEncoding | null, owner: string): DecodeState {
  const bytes = body instanceof Uint8Array ? body : null;
  const key = bytes && encoding && bytes.length > 0 ? decodeCacheKey(owner, encoding, bytes) : null;
  const [state, setState] = useState<{ key: string; state: DecodeState } | null>(null);

  useEffect(() => {
    if (!key || !bytes || !encoding) return;
    const hit = cachedDecoded(key);
    if (hit) {
      setState({ key, state: { kind: "decoded", bytes: hit } });
      return;
    }
    let live = true;
    setState({ key, state: { kind: "decoding" } });
    // The failed strip adds the backend's own text, when it gave one.
    let reason = "";
    void run(commands.decompressContent(Array.from(bytes), encoding), {
      fallback: DECODE_FAILED,
      report: (text) => (reason = text === DECODE_FAILED ? "" : text),
    }).then((data) => {
      if (data === undefined) {
        forgetDecoded(key);
        if (live) setState({ key, state: { kind: "failed", error: reason } });
        return;
      }
      const decoded = bodyBytes(data);
      storeDecoded(key, decoded);
      if (live) setState({ key, state: { kind: "decoded", bytes: decoded } });
    });
    return () => {
      live = false;
    };
  }, [key, bytes, encoding]);

  if (!key) return { kind: "none" };
  if (!state || state.key !== key)
    return cachedDecoded(key) ? { kind: "decoded", bytes: cachedDecoded(key) as Uint8Array } : { kind: "decoding" };
  return state.state;
}
