// Owns the main window's subscription to the live session events and merges
// them into the session store, a frame's worth at a time. Mounted once by the
// main screen.
import { useEffect } from "react";

import { commands } from "../bindings";
import type { SessionEvent } from "../bindings";
import { Channel, page } from "../transport";
import { EventQueue } from "./eventQueue";
import { applySessionEvents, useSessionStore } from "./sessionStore";

export function useSessionEventsV2(): void {
  useEffect(() => {
    // A page without a working transport (no token) loads and subscribes to
    // nothing.
    if (!page.token) return;
    useSessionStore
      .getState()
      .initializeData()
      .catch((error: unknown) => console.error("Failed to initialize session data:", error));

    const queue = new EventQueue<unknown>(applySessionEvents);
    const channel = new Channel<SessionEvent>((message) => queue.push(message));
    commands.subscribeSessionEvents(channel).then(
      (result) => {
        if (result.status === "error") console.error("订阅会话事件失败:", result.error);
      },
      (error: unknown) => console.error("订阅会话事件失败:", error),
    );
    // Hidden, the page gets no frames: what is queued goes in now, the rest by
    // the queue's timer.
    const onVisibility = () => queue.flushNow();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      channel.onmessage = () => {};
      channel.close();
      queue.dispose();
    };
  }, []);
}
