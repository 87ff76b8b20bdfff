// Writing text to the clipboard from the page. The page's clipboard interface
// refuses a write without focus or permission (a plain browser tab in the
// background); the older selection copy still works there. The shell's
// clipboard plug-in is not offered to pages for writing.
export const CLIPBOARD_UNAVAILABLE = "Clipboard is not available";

function copyWithSelection(text: string): boolean {
  if (typeof document === "undefined" || typeof document.execCommand !== "function" || !document.body) return false;
  const active = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.setAttribute("aria-hidden", "true");
  area.style.position = "fixed";
  area.style.top = "0";
  area.style.left = "-9999px";
  area.style.opacity = "0";
  document.body.appendChild(area);
  try {
    area.focus({ preventScroll: true });
    area.select();
    area.setSelectionRange(0, text.length);
    return document.execCommand("copy");
  } catch {
    return false;
  } finally {
    area.remove();
    active?.focus();
  }
}

// Resolves once the text is on the clipboard; rejects with
// CLIPBOARD_UNAVAILABLE when no way of writing it worked.
export async function copyText(text: string): Promise<void> {
  const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (clipboard && typeof clipboard.writeText === "function") {
    try {
      await clipboard.writeText(text);
      return;
    } catch (error) {
      console.warn("The page's clipboard refused the text; trying a selection copy:", error);
    }
  }
  if (copyWithSelection(text)) return;
  throw new Error(CLIPBOARD_UNAVAILABLE);
}
