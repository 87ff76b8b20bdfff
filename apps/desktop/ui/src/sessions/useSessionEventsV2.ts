// Owns the main window's subscription to the live session events and merges
// them into the session store, a frame's worth at a time. Mounted once by the
// main screen.
import { useEffect } from "react";

import type { SessionEvent } from "../platform/bindings";
import { commands, run } from "../platform/commands";
import { Channel, page } from "../platform/transport";
import { EventQueue } from "./eventQueue";
import { GATHER_MS, PAGE_EVENT_FORM } from "./eventStream";
import type { PageMessage, StreamMessage, StreamStart } from "./eventStream";
import { applySessionEvents, useSessionStore } from "./sessionStore";

export function useSessionEventsV2(): void {
  useEffect(() => {
    // A page without a working transport (no token) loads and subscribes to
    // nothing.
    if (!page.token) return;
    // The first page is read once the subscription is in place (or has
    // failed): a session that ended between a read made sooner and the
    // subscription would be in neither. Those that end while the page is on
    // its way come as events and stay.
    let alive = true;
    let initialized = false;
    const initialize = () => {
      if (!alive || initialized) return;
      initialized = true;
      useSessionStore
        .getState()
        .initializeData()
        .catch((error: unknown) => console.error("Failed to initialize session data:", error));
    };

    // The worker's batches come without the stages a completion in the same
    // batch makes redundant; the page's own subscription delivers every event.
    let coalesced = false;
    const queue = new EventQueue<unknown>((events) => applySessionEvents(events, { coalesced }));
    let channel: Channel<SessionEvent> | null = null;
    const subscribeHere = () => {
      coalesced = false;
      // A push of the lean form is one event or several as an array.
      channel = new Channel<SessionEvent>((message: unknown) => {
        if (Array.isArray(message)) for (const event of message) queue.push(event);
        else queue.push(message);
      });
      void run(commands.subscribeSessionEvents(channel, PAGE_EVENT_FORM), {
        fallback: "订阅会话事件失败:",
        report: "console",
      }).finally(initialize);
    };
    // The events come through a worker's socket where there are workers (see
    // eventStream.ts), else through the page's own transport. A merge in a
    // frame first takes what the worker has gathered since its last batch
    // (see EventQueue.pullBeforeMerge); `taken` waits for that answer.
    let taken: (() => void) | null = null;
    const worker = startEventStream(
      page.token,
      page.label,
      (events, answer) => {
        for (const event of events) queue.push(event);
        if (answer) {
          const done = taken;
          taken = null;
          done?.();
        }
      },
      () => {
        queue.pullBeforeMerge(null);
        taken?.();
        taken = null;
        subscribeHere();
      },
      initialize,
    );
    if (worker) {
      coalesced = true;
      queue.pullBeforeMerge((done) => {
        taken = done;
        worker.postMessage({ kind: "take" } satisfies PageMessage);
      }, GATHER_MS);
    } else subscribeHere();
    // Hidden, the page gets no frames: what is queued goes in now, the rest by
    // the queue's timer.
    const onVisibility = () => queue.flushNow();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      alive = false;
      document.removeEventListener("visibilitychange", onVisibility);
      worker?.terminate();
      if (channel) {
        channel.onmessage = () => {};
        channel.close();
      }
      queue.dispose();
    };
  }, []);
}

// Starts the worker that reads the events; null where the page has no workers.
// A worker that fails to start hands over to `fallback` (the page's own
// subscription). `settled` is called when its subscription is first answered,
// or refused.
function startEventStream(
  token: string,
  label: string,
  // `answer`: the events are the answer to a take (none, maybe).
  deliver: (events: unknown[], answer: boolean) => void,
  fallback: () => void,
  settled: () => void,
): Worker | null {
  if (typeof Worker === "undefined") return null;
  let worker: Worker;
  try {
    worker = new Worker(new URL("./eventStreamWorker.ts", import.meta.url), { name: "session-events" });
  } catch (error) {
    console.error("订阅会话事件失败:", error);
    return null;
  }
  let failed = false;
  worker.onerror = (event) => {
    event.preventDefault();
    if (failed) return;
    failed = true;
    // Most often its script could not load (the connection dropped as the
    // page started): the page's own subscription takes over and is renewed
    // with the connection, so nothing is lost but the worker.
    console.warn(
      "The session events' worker stopped; the page subscribes itself:",
      event.message || "its script did not load",
    );
    worker.terminate();
    fallback();
  };
  worker.onmessage = (event: MessageEvent<StreamMessage>) => {
    const message = event.data;
    if (message.kind === "events" || message.kind === "taken") {
      const answer = message.kind === "taken";
      let events: unknown = [];
      try {
        if (message.text !== null) events = JSON.parse(message.text);
      } catch (error) {
        console.error("Failed to read session events:", error);
      }
      deliver(Array.isArray(events) ? events : [], answer);
      return;
    }
    if (message.kind === "error") console.error("订阅会话事件失败:", message.error);
    settled();
  };
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  const start: StreamStart = { kind: "start", url: `${scheme}//${window.location.host}/ipc`, token, label };
  worker.postMessage(start);
  return worker;
}
