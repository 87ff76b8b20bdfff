// Opens (or brings forward) the breakpoints window on a session's pending hit.
import { createBreakpointWindow, openWindowWithInit } from "../platform/windows";

export function openBreakpointsForSession(sessionId: string): void {
  openWindowWithInit({
    opener: createBreakpointWindow,
    readyEvent: "breakpoints-ready",
    initialEvent: "breakpoints-initial",
    payload: JSON.stringify({ sessionId }),
  }).catch((error: unknown) => console.error("打开断点窗口失败:", error));
}
