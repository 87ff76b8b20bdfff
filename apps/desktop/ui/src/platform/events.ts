// Named events between windows ("plugin:event|..."): every window listening to
// a name gets what any window emits under it, the sender included.
import { Channel, invoke, page } from "./transport";

export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => void;

// Listens to one event name; the returned function stops listening. A listener
// made before the socket is up, or lost with a socket, is made (again) when
// the socket is there.
export async function listen<T>(event: string, handler: (message: EventMessage<T>) => void): Promise<Unlisten> {
  const channel = new Channel<EventMessage<T>>((message) => handler(message));
  let listenerId = await invoke<number>("plugin:event|listen", { event, handler: channel });
  channel.resubscribed = (id) => {
    if (typeof id === "number") listenerId = id;
  };
  let done = false;
  return () => {
    if (done) return;
    done = true;
    channel.close();
    invoke("plugin:event|unlisten", { event, eventId: listenerId }).catch(() => {});
  };
}

// The same, for a React effect: the cleanup may run before the listen call ends.
export function listenInEffect<T>(event: string, handler: (message: EventMessage<T>) => void): Unlisten {
  let stop: Unlisten | null = null;
  let cancelled = false;
  listen<T>(event, handler).then(
    (unlisten) => {
      if (cancelled) unlisten();
      else stop = unlisten;
    },
    (error: unknown) => console.error(`Failed to listen to ${event}:`, error),
  );
  return () => {
    cancelled = true;
    stop?.();
  };
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<null>("plugin:event|emit", payload === undefined ? { event } : { event, payload }).then(() => {});
}

export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  const args: Record<string, unknown> = { target, event };
  if (payload !== undefined) args.payload = payload;
  return invoke<null>("plugin:event|emit_to", args).then(() => {});
}

// This window's label ("main", "settings", "tool-workbench-qr-code", ...).
export function currentLabel(): string {
  return page.label;
}
