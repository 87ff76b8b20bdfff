import { useEffect } from "react";

import { Channel, commands } from "./commands";
import type { BreakpointEvent } from "../bindings";
import { currentLabel } from "./events";
import { createBreakpointWindow } from "./windows";

// Every window subscribes to the breakpoint events; in the main window a hit
// opens the breakpoints window, or brings it to the front.
export function useBreakpointEvents(onEvent?: (event: BreakpointEvent) => void): void {
  useEffect(() => {
    const channel = new Channel<BreakpointEvent>((event) => {
      onEvent?.(event);
      if (event.type === "Hit" && currentLabel() === "main") {
        void createBreakpointWindow().catch((error: unknown) => console.error("打开断点窗口失败:", error));
      }
    });
    commands.subscribeBreakpointEvents(channel).then(
      (result) => {
        if (result.status === "error") console.error("订阅断点事件失败:", result.error);
      },
      (error: unknown) => console.error("订阅断点事件失败:", error),
    );
    return () => channel.close();
  }, [onEvent]);
}
