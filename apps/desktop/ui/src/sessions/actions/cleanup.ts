// Clearing the recorded sessions the user did not keep. The confirmation is
// shown only once the backend has cleared them.
import { toast } from "sonner";

import { errorText } from "../../frame/commands";
import { useSessionStore } from "../sessionStore";

export const CLEANUP_FAILED = "清理失败";

function failedResult(outcome: unknown): outcome is { status: "error"; error: unknown } {
  return typeof outcome === "object" && outcome !== null && (outcome as { status?: unknown }).status === "error";
}

// The store's clean-up answers with the command's result.
export async function clearUnsaved(): Promise<boolean> {
  let outcome: unknown;
  try {
    outcome = await useSessionStore.getState().clearUnsavedSessions();
  } catch (error) {
    console.error(CLEANUP_FAILED, error);
    toast.error(errorText(error, CLEANUP_FAILED));
    return false;
  }
  if (failedResult(outcome)) {
    toast.error(errorText(outcome.error, CLEANUP_FAILED));
    return false;
  }
  toast.success("清理成功");
  return true;
}
