// Opening the composer window with a request: the window says
// "send-request-ready", the opener answers "send-request-initial".
import { createRequestWindow, openWindowWithInit } from "../platform/windows";
import type { ComposerRequest } from "./composerModel";

export function openRequestWindow(request: ComposerRequest): Promise<boolean> {
  return openWindowWithInit({
    opener: createRequestWindow,
    readyEvent: "send-request-ready",
    initialEvent: "send-request-initial",
    payload: JSON.stringify(request),
  });
}
