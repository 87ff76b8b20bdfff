// Copying to the clipboard with the interface's feedback.
import { toast } from "sonner";

export class NothingToCopy extends Error {}

// Copies a text and confirms it; a missing clipboard and a failure each say so.
export async function copyWithFeedback(produce: () => string | Promise<string>, success: string): Promise<boolean> {
  if (!navigator.clipboard?.writeText) {
    toast.error("当前环境不支持复制");
    return false;
  }
  let text: string;
  try {
    text = await produce();
  } catch (error) {
    toast.error(error instanceof NothingToCopy ? error.message : "复制失败，请稍后重试");
    return false;
  }
  try {
    await navigator.clipboard.writeText(text);
    toast.success(success);
    return true;
  } catch {
    toast.error("复制失败，请稍后重试");
    return false;
  }
}
