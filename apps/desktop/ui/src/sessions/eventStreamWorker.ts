// The worker of eventStream.ts: one socket to the interface server subscribed
// to the session events, its pushes gathered and handed to the page every
// GATHER_MS, or at once when the page asks for them. A lost socket is opened
// again and subscribed again.
import { helloText, reconnectDelay, REFUSED_CLOSE_CODE } from "../platform/wire";
import { EventBatch, GATHER_MS, pushBody, subscribeAnswer, subscribeCall } from "./eventStream";
import type { PageMessage, StreamMessage, StreamStart } from "./eventStream";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<PageMessage>) => void) | null;
  postMessage: (message: StreamMessage) => void;
};

let take: (() => void) | null = null;

function run(start: StreamStart): void {
  const batch = new EventBatch();
  let timer: ReturnType<typeof setTimeout> | null = null;
  let attempt = 0;
  let callId = 0;
  const post = () => {
    timer = null;
    const text = batch.take();
    if (text !== null) scope.postMessage({ kind: "events", text });
  };
  take = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    scope.postMessage({ kind: "taken", text: batch.take() });
  };
  const connect = () => {
    const socket = new WebSocket(start.url);
    const id = ++callId;
    socket.onopen = () => {
      attempt = 0;
      socket.send(helloText(start.token, start.label));
      socket.send(subscribeCall(id));
    };
    socket.onmessage = (event: MessageEvent) => {
      if (typeof event.data !== "string") return;
      const body = pushBody(event.data);
      if (body !== null) {
        batch.add(body);
        timer ??= setTimeout(post, GATHER_MS);
        return;
      }
      const answer = subscribeAnswer(event.data, id);
      if (answer) scope.postMessage(answer.ok ? { kind: "subscribed" } : { kind: "error", error: answer.error });
    };
    socket.onclose = (event: CloseEvent) => {
      if (event.code === REFUSED_CLOSE_CODE) {
        scope.postMessage({ kind: "refused", reason: event.reason || "Unauthorized" });
        return;
      }
      attempt += 1;
      setTimeout(connect, reconnectDelay(attempt));
    };
  };
  connect();
}

scope.onmessage = (event) => {
  const message = event.data;
  if (message.kind === "take") take?.();
  else if (take === null) run(message);
};
