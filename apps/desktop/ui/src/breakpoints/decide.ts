// Sending a decision: the hit ids this window answered itself, so that a hit
// leaving the queue for another reason (time-out, another window) can be told apart.

import type { BreakpointHitEvent } from "../platform/bindings";
import { direct, failureToast, runDirect } from "../platform/commands";
import { decision } from "./model";
import type { DecisionAction, Edits } from "./model";

const answered = new Set<string>();

export function answeredHere(hitId: string): boolean {
  return answered.has(hitId);
}

// Once the hit has left the queue its id is no longer needed.
export function forgetAnswer(hitId: string): void {
  answered.delete(hitId);
}

export const RESOLVE_FAILED = "处理断点失败";

// Resolves with whether the backend took the decision. A refusal is shown:
// the request would otherwise wait, unseen, for its time-out.
export async function sendDecision(
  hit: BreakpointHitEvent,
  action: DecisionAction,
  edits: Edits | null,
): Promise<boolean> {
  answered.add(hit.hit_id);
  const taken = await runDirect(direct.resolveBreakpoint(decision(hit, action, edits)), {
    fallback: RESOLVE_FAILED,
    log: false,
    report: (text) => {
      console.error("处理断点失败:", text);
      failureToast(RESOLVE_FAILED, text);
    },
  });
  if (taken !== undefined) return true;
  answered.delete(hit.hit_id);
  return false;
}
