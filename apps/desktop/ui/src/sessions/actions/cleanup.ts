// Clearing the recorded sessions the user did not keep. The confirmation is
// shown only once the backend has cleared them.
import { toast } from "sonner";

import { errorText } from "../../platform/commands";
import { useSessionStore } from "../sessionStore";

export const CLEANUP_FAILED = "清理失败";

// The store answers with the command's result; a thrown failure counts too.
export async function clearUnsaved(): Promise<boolean> {
  let outcome: unknown;
  try {
    outcome = await useSessionStore.getState().clearUnsavedSessions();
  } catch (error) {
    console.error(CLEANUP_FAILED, error);
    toast.error(errorText(error instanceof Error ? error.message : error, CLEANUP_FAILED));
    return false;
  }
  if (typeof outcome === "object" && outcome !== null && (outcome as { status?: unknown }).status === "error") {
    const text = (outcome as { error?: unknown }).error;
    console.error(CLEANUP_FAILED, text);
    toast.error(errorText(text, CLEANUP_FAILED));
    return false;
  }
  toast.success("清理成功");
  return true;
}
