import { useEffect, useState } from "react";
import type { MouseEvent as ReactMouseEvent } from "react";

import { currentWindow, isNativeFront, osType } from "../platform/shell";

// The frameless windows' own buttons (Windows and Linux, native front only: a
// browser tab has its own frame).
export function WindowControls({ maximizable = true }: { maximizable?: boolean }) {
  const [maximized, setMaximized] = useState(false);
  const shown = isNativeFront() && osType() !== "macos";

  useEffect(() => {
    if (!shown || !maximizable) return;
    const window_ = currentWindow();
    const read = () => {
      window_.isMaximized().then(setMaximized, () => {});
    };
    read();
    window.addEventListener("resize", read);
    return () => window.removeEventListener("resize", read);
  }, [shown, maximizable]);

  if (!shown) return null;
  const window_ = currentWindow();
  return (
    <div className="window-controls undragable">
      <button type="button" className="window-control" aria-label="Minimize" onClick={() => void window_.minimize()}>
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          <path d="M0 5h10" stroke="currentColor" />
        </svg>
      </button>
      {maximizable && (
        <button
          type="button"
          className="window-control"
          aria-label={maximized ? "Restore" : "Maximize"}
          onClick={() => void window_.toggleMaximize().then(() => window_.isMaximized().then(setMaximized))}
        >
          {maximized ? (
            <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true" fill="none" stroke="currentColor">
              <rect x="0.5" y="2.5" width="7" height="7" />
              <path d="M2.5 2.5V0.5h7v7h-2" />
            </svg>
          ) : (
            <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true" fill="none" stroke="currentColor">
              <rect x="0.5" y="0.5" width="9" height="9" />
            </svg>
          )}
        </button>
      )}
      <button type="button" className="window-control close" aria-label="Close" onClick={() => void window_.close()}>
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
          <path d="M0 0l10 10M10 0L0 10" stroke="currentColor" />
        </svg>
      </button>
    </div>
  );
}

const NO_DRAG = "button, a, input, textarea, select, [role='dialog'], [role='menu'], [role='switch'], .undragable";

// A mouse-down handler for a drag region: the window follows the pointer,
// unless the press is on a control.
export function startWindowDrag(event: ReactMouseEvent<HTMLElement>): void {
  if (!isNativeFront() || event.button !== 0) return;
  const target = event.target as HTMLElement;
  if (target.closest(NO_DRAG)) return;
  void currentWindow()
    .startDragging()
    .catch(() => {});
}
