// How long a held hit has left before it goes on as it was: shown by the
// breakpoints window and on the held row of the session table.
import type { BreakpointHitEvent } from "../platform/bindings";

export interface Countdown {
  remainingMs: number;
  // Whole seconds left, rounded up.
  seconds: number;
  // Share of the time-out still remaining, 0..1.
  progress: number;
}

export function countdown(timestampMs: number, timeoutSec: number, nowMs: number): Countdown {
  const timeout = Math.max(1, (Number(timeoutSec) || 0) * 1000);
  const elapsed = Math.max(0, nowMs - (Number(timestampMs) || 0));
  const remainingMs = Math.max(0, timeout - elapsed);
  return {
    remainingMs,
    seconds: Math.ceil(remainingMs / 1000),
    progress: Math.min(1, Math.max(0, remainingMs / timeout)),
  };
}

export function hitCountdown(hit: BreakpointHitEvent, nowMs: number): Countdown {
  return countdown(hit.timestamp_ms, hit.timeout_sec, nowMs);
}
