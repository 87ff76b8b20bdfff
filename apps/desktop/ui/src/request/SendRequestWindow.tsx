// The composer's own window ("/request"): it listens for its request once per
// page, then tells the main window it is ready.
import { Button, Text } from "@radix-ui/themes";
import { useEffect, useState } from "react";
import { create } from "zustand";

import { emitTo, listen } from "../platform/events";
import { currentWindow, isMac, isNativeFront } from "../platform/shell";
import { startWindowDrag, WindowControls } from "../ui/WindowControls";
import { readInitialPayload } from "../platform/windows";
import type { ComposerRequest } from "./composerModel";
import { LayoutButton } from "./SendRequestDialog";
import { SendRequestContent } from "./SendRequestContent";
import type { ComposerLayout } from "./SendRequestContent";
import "./request.css";

// The latest request handed to this window; each hand-over is a new object.
export const useInitialRequest = create<{ request: ComposerRequest | null }>()(() => ({ request: null }));

let registered = false;
function registerInitialListener(): void {
  if (registered) return;
  registered = true;
  listen<unknown>("send-request-initial", ({ payload }) => {
    const request = readInitialPayload<ComposerRequest>(payload);
    if (request && typeof request === "object") useInitialRequest.setState({ request: { ...request } });
  }).then(
    () =>
      emitTo("main", "send-request-ready", {}).catch((error: unknown) =>
        console.error("Failed to announce the request window:", error),
      ),
    (error: unknown) => {
      registered = false;
      console.error("Failed to listen to send-request-initial:", error);
    },
  );
}

export function SendRequestWindow() {
  const [layout, setLayout] = useState<ComposerLayout>("horizontal");
  const [onTop, setOnTop] = useState(false);
  const request = useInitialRequest((state) => state.request);

  useEffect(() => {
    registerInitialListener();
    const window = currentWindow();
    window.setTitle("Send Request").catch((error: unknown) => console.error("Failed to set the window title:", error));
    if (isNativeFront()) window.isAlwaysOnTop().then(setOnTop, () => undefined);
  }, []);

  const toggleOnTop = () => {
    const next = !onTop;
    currentWindow()
      .setAlwaysOnTop(next)
      .then(
        () => setOnTop(next),
        (error: unknown) => console.error("Failed to change always-on-top:", error),
      );
  };

  return (
    <div className="request-window" data-testid="send-request-window">
      <header className={`request-window-strip${isMac() ? " mac" : ""}`} data-drag-region onMouseDown={startWindowDrag}>
        <Text size="2" weight="medium">
          Send Request
        </Text>
        <div className="request-window-spacer" />
        <LayoutButton layout={layout} onChange={setLayout} />
        {/* A browser tab cannot stay on top of other windows; only the native window offers it. */}
        {isNativeFront() && (
          <Button size="1" variant={onTop ? "solid" : "soft"} color="gray" ml="2" mr="2" onClick={toggleOnTop}>
            {onTop ? "已置顶" : "置顶"}
          </Button>
        )}
        <WindowControls />
      </header>
      <div className="request-window-body">
        <SendRequestContent initial={request} layout={layout} />
      </div>
    </div>
  );
}
