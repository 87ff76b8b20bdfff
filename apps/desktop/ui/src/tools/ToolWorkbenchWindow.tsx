import { Text } from "@radix-ui/themes";
import { useEffect, useState } from "react";
import { useParams } from "react-router";

import { currentLabel, emit, emitTo, listen } from "../platform/events";
import type { Unlisten } from "../platform/events";
import { currentWindow, isMac } from "../platform/shell";
import { startWindowDrag, WindowControls } from "../ui/WindowControls";
import { ToolWorkbenchContent } from "./ToolWorkbenchContent";
import type { ToolPayloadRecord } from "./ToolWorkbenchContent";
import { isToolId, readToolInitial } from "./tools";
import type { ToolId } from "./tools";

// The window of one tool ("/tools/:toolId"): it says it is ready once it
// listens, and takes the payload the opener sends for its tool.
function ToolWindow({ toolId }: { toolId: ToolId }) {
  const [shown, setShown] = useState<{ payload: ToolPayloadRecord; revision: number }>({ payload: {}, revision: 0 });

  useEffect(() => {
    let stop: Unlisten | null = null;
    let cancelled = false;
    listen<unknown>("tool-workbench-initial", ({ payload }) => {
      const next = readToolInitial(payload, toolId);
      if (next) setShown((previous) => ({ payload: next, revision: previous.revision + 1 }));
    }).then(
      (unlisten) => {
        if (cancelled) {
          unlisten();
          return;
        }
        stop = unlisten;
        const ready = { label: currentLabel(), toolId };
        emit("tool-workbench-ready", ready).catch((error: unknown) =>
          console.error("Failed to announce the tool window:", error),
        );
        emitTo("main", "tool-workbench-ready", ready).catch((error: unknown) =>
          console.error("Failed to announce the tool window:", error),
        );
      },
      (error: unknown) => console.error("Failed to listen to tool-workbench-initial:", error),
    );
    return () => {
      cancelled = true;
      stop?.();
    };
  }, [toolId]);

  useEffect(() => {
    currentWindow()
      .setTitle("Tool Workbench")
      .catch((error: unknown) => console.error("Failed to set the window title:", error));
  }, []);

  return <ToolWorkbenchContent key={shown.revision} toolId={toolId} payload={shown.payload} />;
}

export function ToolWorkbenchWindow() {
  const { toolId } = useParams();
  return (
    <div className="tool-window">
      <header className={`tool-window-strip${isMac() ? " mac" : ""}`} data-drag-region onMouseDown={startWindowDrag}>
        <Text size="2" weight="medium">
          Tool Workbench
        </Text>
        <div className="tool-window-spacer" />
        <WindowControls />
      </header>
      <div className="tool-window-body">
        {isToolId(toolId) ? (
          <ToolWindow key={toolId} toolId={toolId} />
        ) : (
          <Text size="2" color="red" role="alert">
            未知的工具：{toolId ?? ""}
          </Text>
        )}
      </div>
    </div>
  );
}
