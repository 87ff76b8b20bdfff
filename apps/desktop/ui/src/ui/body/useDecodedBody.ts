// The body as shown: decoded through decompress_content when its
// Content-Encoding says so, else as stored.
import { useEffect, useState } from "react";

import { commands } from "../../platform/commands";
import { type BodyEncoding, bodyBytes, decodeCacheKey } from "./bodyLogic";
import { cachedDecoded, forgetDecoded, storeDecoded } from "./decodeCache";
import type { BodyValue } from "./useBodyLoader";

export type DecodeState =
  { kind: "none" } | { kind: "decoding" } | { kind: "decoded"; bytes: Uint8Array } | { kind: "failed"; error: string };

export function useDecodedBody(body: BodyValue | null, encoding: BodyEncoding | null): DecodeState {
  const bytes = body instanceof Uint8Array ? body : null;
  const key = bytes && encoding && bytes.length > 0 ? decodeCacheKey(encoding, bytes) : null;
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
    commands.decompressContent(Array.from(bytes), encoding).then(
      (result) => {
        if (result.status === "ok") {
          const decoded = bodyBytes(result.data);
          storeDecoded(key, decoded);
          if (live) setState({ key, state: { kind: "decoded", bytes: decoded } });
        } else {
          forgetDecoded(key);
          console.error("解压 Body 失败:", result.error);
          if (live) setState({ key, state: { kind: "failed", error: result.error } });
        }
      },
      (error: unknown) => {
        forgetDecoded(key);
        console.error("解压 Body 失败:", error);
        if (live) setState({ key, state: { kind: "failed", error: "" } });
      },
    );
    return () => {
      live = false;
    };
  }, [key, bytes, encoding]);

  if (!key) return { kind: "none" };
  if (!state || state.key !== key)
    return cachedDecoded(key) ? { kind: "decoded", bytes: cachedDecoded(key) as Uint8Array } : { kind: "decoding" };
  return state.state;
}
