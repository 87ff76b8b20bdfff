// Clearing the recorded sessions the user did not keep. The confirmation is
// shown only once the backend has cleared them.
import { toast } from "sonner";

import { runOk } from "../../platform/commands";
import type { Result } from "../../platform/commands";
import { useSessionStore } from "../sessionStore";

export const CLEANUP_FAILED = "清理失败";

// The store answers with the command's result (a stand-in that answers
// nothing counts as done); a thrown failure shows its own text.
async function cleared(): Promise<Result<unknown, string>> {
  return (await useSessionStore.getState().clearUnsavedSessions()) ?? { status: "ok", data: null };
}

export async function clearUnsaved(): Promise<boolean> {
  if (!(await runOk(cleared(), { fallback: CLEANUP_FAILED, thrownMessage: true }))) return false;
  toast.success("清理成功");
  return true;
}
