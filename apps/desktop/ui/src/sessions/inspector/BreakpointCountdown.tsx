// A pending breakpoint over a panel: the share of time left as an amber bar,
// and the seconds left on a badge that opens the breakpoints window.
import { Badge } from "@radix-ui/themes";
import { useEffect, useState } from "react";

import type { BreakpointHitEvent } from "../../platform/bindings";
import { createBreakpointWindow, openWindowWithInit } from "../../platform/windows";
import { breakpointCountdown } from "./sessionState";

export function openBreakpointsFor(sessionId: string): void {
  openWindowWithInit({
    opener: createBreakpointWindow,
    readyEvent: "breakpoints-ready",
    initialEvent: "breakpoints-initial",
    payload: JSON.stringify({ sessionId }),
  }).catch((error: unknown) => console.error("打开断点窗口失败:", error));
}

export function BreakpointCountdown({ hit }: { hit: BreakpointHitEvent }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const { share, seconds } = breakpointCountdown(hit.timestamp_ms, hit.timeout_sec, now);
  return (
    <>
      <div className="breakpoint-bar" style={{ width: `${share * 100}%` }} />
      <div className="breakpoint-overlay">
        <Badge asChild size="2" color="amber">
          <button
            type="button"
            className="badge-button"
            onClick={() => hit.session_id && openBreakpointsFor(hit.session_id)}
          >
            等待断点决策中 · {seconds}s
          </button>
        </Badge>
      </div>
    </>
  );
}
