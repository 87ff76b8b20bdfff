// Tool messages go to the toast host of the tool's dialog when it has one,
// else to the window's.
import { createContext, useContext, useMemo } from "react";
import { toast } from "sonner";

import { copyText } from "../ui/clipboard";

export const ToolToasterContext = createContext<string | undefined>(undefined);

export interface ToolFeedback {
  success: (text: string) => void;
  error: (text: string) => void;
  // Copies `text`, confirming with `done` or reporting `failed`.
  copy: (text: string, done: string, failed: string) => Promise<void>;
}

export function useToolFeedback(): ToolFeedback {
  const toasterId = useContext(ToolToasterContext);
  return useMemo(() => {
    const options = toasterId ? { toasterId } : undefined;
    const success = (text: string) => void toast.success(text, options);
    const error = (text: string) => void toast.error(text, options);
    return {
      success,
      error,
      copy: async (text, done, failed) => {
        try {
          await copyText(text);
          success(done);
        } catch (reason) {
          console.warn(failed, reason);
          error(failed);
        }
      },
    };
  }, [toasterId]);
}
