import { useEffect } from "react";

import { Channel, commands, runOk } from "../platform/commands";
import type { BreakpointEvent } from "../platform/bindings";
import { useBreakpointStore } from "../models/breakpointStore";
import { currentLabel } from "../platform/events";
import { createBreakpointWindow } from "../platform/windows";

// One breakpoint event into this window's queue; in the main window a hit
// also opens the breakpoints window, or brings it to the front.
export function applyBreakpointEvent(event: BreakpointEvent, label: string = currentLabel()): void {
  const store = useBreakpointStore.getState();
  if (event.type === "Hit") {
    store.addHit(event.data);
    if (label === "main")
      void createBreakpointWindow().catch((error: unknown) => console.error("打开断点窗口失败:", error));
  } else if (event.type === "Resolved") {
    const data = event.data as { hit_id?: unknown; timeout?: unknown };
    if (typeof data.hit_id === "string") store.removeHit(data.hit_id, data.timeout === true);
  } else if (event.type === "Skipped") {
    // The backend's queue was full and let the exchange pass unheld.
    store.noteSkipped();
  }
}

// Every window subscribes to the breakpoint events for as long as it lives.
export function useBreakpointEvents(onEvent?: (event: BreakpointEvent) => void): void {
  useEffect(() => {
    const channel = new Channel<BreakpointEvent>((event) => {
      applyBreakpointEvent(event);
      onEvent?.(event);
    });
    void runOk(commands.subscribeBreakpointEvents(channel), { fallback: "订阅断点事件失败", report: "console" });
    return () => channel.close();
  }, [onEvent]);
}
