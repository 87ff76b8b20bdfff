// Clearing the recorded sessions the user did not keep. The confirmation is
// shown only once the backend has cleared them.
import { toast } from "sonner";

import { errorText } from "../../frame/commands";
import { useSessionStore } from "../sessionStore";

export const CLEANUP_FAILED = "清理失败";

// The store's clean-up rejects with the backend's text when it failed.
export async function clearUnsaved(): Promise<boolean> {
  try {
    await useSessionStore.getState().clearUnsavedSessions();
  } catch (error) {
    console.error(CLEANUP_FAILED, error);
    toast.error(errorText(error instanceof Error ? error.message : error, CLEANUP_FAILED));
    return false;
  }
  toast.success("清理成功");
  return true;
}
