// How the composer's parts give feedback: a toast of a kind, shown in the
// toaster of the dialog that holds the composer when it has one.
import { toast } from "sonner";

export type Notify = (kind: "success" | "error" | "info" | "warning", text: string) => void;

export function notifier(toasterId: string | undefined): Notify {
  return (kind, text) => {
    const options = toasterId ? { toasterId } : undefined;
    toast[kind](text, options);
  };
}
