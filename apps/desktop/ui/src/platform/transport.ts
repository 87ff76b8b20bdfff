// The one road between this page and the backend: a WebSocket to the
// interface server's /ipc, carrying command calls, the pushes of channels and
// named events between windows.
//
// The page is opened with a fragment "#token=<t>&label=<window>[&native=1]
// [&route=<route>]". The token, label and front are kept for the page's life
// (session storage survives a reload) and the fragment is handed on to the hash
// router as the route alone, so the token never stays in the address bar.
//
// A lost socket reconnects on its own; the listeners and subscriptions made
// through it are made again, and whoever listens to the connection state (the
// frame's banner) tells the user.

import {
  ACCEPTANCE_CHECK,
  callText,
  channelMarker,
  helloText,
  readBinaryAnswer,
  readMessage,
  reconnectDelay,
  REFUSED_CLOSE_CODE,
} from "./wire";

export type ConnectionState =
  | { kind: "idle" }
  | { kind: "connecting" }
  | { kind: "connected"; reconnected: boolean }
  | { kind: "reconnecting"; attempt: number }
  | { kind: "unauthorized"; reason: string }
  | { kind: "no-token" };

export interface PageIdentity {
  token: string | null;
  label: string;
  // A native front runs the windows (window calls and file dialogs work).
  native: boolean;
}

const SESSION_KEY = "vantrel:page";

// ---- The fragment -----------------------------------------------------------

export interface ParsedFragment {
  token: string | null;
  label: string | null;
  native: boolean;
  route: string;
}

// "token=..&label=..&native=1&route=settings" (any order, percent-encoded), or
// a bare route such as "settings" or "/tools/qr-code".
export function parseFragment(hash: string): ParsedFragment {
  const text = hash.startsWith("#") ? hash.slice(1) : hash;
  if (!/(^|&)token=/.test(text)) return { token: null, label: null, native: false, route: text };
  const out: ParsedFragment = { token: null, label: null, native: false, route: "" };
  for (const part of text.split("&")) {
    const eq = part.indexOf("=");
    const key = eq < 0 ? part : part.slice(0, eq);
    let value = eq < 0 ? "" : part.slice(eq + 1);
    try {
      value = decodeURIComponent(value);
    } catch {
      // A malformed escape is taken as it stands.
    }
    if (key === "token") out.token = value;
    else if (key === "label") out.label = value;
    else if (key === "native") out.native = value === "1";
    else if (key === "route") out.route = value;
  }
  return out;
}

// The fragment of a window of this page: its label, route and this page's token.
export function windowFragment(identity: PageIdentity, label: string, route: string): string {
  const parts = [`token=${encodeURIComponent(identity.token ?? "")}`, `label=${encodeURIComponent(label)}`];
  if (identity.native) parts.push("native=1");
  parts.push(`route=${encodeURIComponent(route)}`);
  return parts.join("&");
}

const LABEL_PATTERN = /^[A-Za-z0-9_\-:/]{1,64}$/;

function readIdentity(): PageIdentity {
  if (typeof window === "undefined") return { token: null, label: "main", native: false };
  const parsed = parseFragment(window.location.hash);
  let stored: Partial<PageIdentity> = {};
  try {
    stored = JSON.parse(window.sessionStorage.getItem(SESSION_KEY) ?? "{}") as Partial<PageIdentity>;
  } catch {
    stored = {};
  }
  const identity: PageIdentity =
    parsed.token !== null
      ? {
          token: parsed.token,
          label: parsed.label && LABEL_PATTERN.test(parsed.label) ? parsed.label : "main",
          native: parsed.native,
        }
      : {
          token: typeof stored.token === "string" ? stored.token : null,
          label: typeof stored.label === "string" && LABEL_PATTERN.test(stored.label) ? stored.label : "main",
          native: stored.native === true,
        };
  if (parsed.token !== null) {
    try {
      window.sessionStorage.setItem(SESSION_KEY, JSON.stringify(identity));
    } catch {
      // Storage refused (a private window): the token lives as long as the page.
    }
    const route = parsed.route === "" ? "/" : parsed.route;
    window.history.replaceState(
      window.history.state,
      "",
      `${window.location.pathname}${window.location.search}#${route}`,
    );
  }
  return identity;
}

export const page: PageIdentity = readIdentity();

// An address with a token given to this page later (pasted, or a test's
// navigation) takes the token off the address bar again; another token or
// window starts the page afresh.
if (typeof window !== "undefined") {
  window.addEventListener("hashchange", () => {
    if (parseFragment(window.location.hash).token === null) return;
    const before = { token: page.token, label: page.label };
    const now = readIdentity();
    if (now.token !== before.token || now.label !== before.label) window.location.reload();
    else window.dispatchEvent(new PopStateEvent("popstate", { state: window.history.state }));
  });
}

// ---- Channels ---------------------------------------------------------------

let nextChannelId = 1;
const channels = new Map<number, Channel<unknown>>();

// A push channel handed to a command as an argument ("onEvent"). Messages come
// in the order the backend sent them, each once.
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;
  // The call that subscribed it, made again after a reconnection.
  subscription: { cmd: string; args: Record<string, unknown> } | null = null;
  // Told the answer of the call that subscribed it again after a reconnection.
  resubscribed: ((result: unknown) => void) | null = null;

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    this.onmessage = onmessage ?? (() => {});
    channels.set(this.id, this as Channel<unknown>);
  }

  // Releases the channel: later pushes to it are dropped.
  close(): void {
    channels.delete(this.id);
    this.subscription = null;
  }

  toJSON(): string {
    return channelMarker(this.id);
  }
}

// ---- The socket ---------------------------------------------------------------

type Pending = { resolve: (value: unknown) => void; reject: (reason: unknown) => void };

// The error raised for a call that never reached an answer: not a backend error
// text, so the bindings raise it instead of wrapping it.
export class TransportError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "TransportError";
  }
}

type StateListener = (state: ConnectionState) => void;

class Transport {
  private socket: WebSocket | null = null;
  private open = false;
  private nextId = 1;
  private pending = new Map<number, Pending>();
  private queue: string[] = [];
  private stateListeners = new Set<StateListener>();
  private reconnectListeners = new Set<() => void>();
  private attempt = 0;
  private everConnected = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  state: ConnectionState = { kind: "idle" };

  constructor(private readonly identity: PageIdentity) {}

  private setState(state: ConnectionState): void {
    this.state = state;
    for (const listener of this.stateListeners) listener(state);
  }

  onState(listener: StateListener): () => void {
    this.stateListeners.add(listener);
    listener(this.state);
    return () => this.stateListeners.delete(listener);
  }

  // After a reconnection, once the listeners and subscriptions are made again.
  onReconnect(listener: () => void): () => void {
    this.reconnectListeners.add(listener);
    return () => this.reconnectListeners.delete(listener);
  }

  private ensureSocket(): void {
    if (this.socket !== null || this.timer !== null) return;
    if (this.state.kind === "unauthorized" || this.state.kind === "no-token") return;
    if (!this.identity.token) {
      this.setState({ kind: "no-token" });
      return;
    }
    const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(`${scheme}//${window.location.host}/ipc`);
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    if (this.state.kind !== "reconnecting") this.setState({ kind: "connecting" });
    socket.onopen = () => {
      // "binary": long lists of byte values (bodies) come as binary frames.
      socket.send(helloText(this.identity.token, this.identity.label, true));
      this.open = true;
      const queued = this.queue;
      this.queue = [];
      for (const text of queued) socket.send(text);
      // An open socket is not yet a connection: a refused token closes it
      // right after. The page is connected once a call is answered.
      const check = this.nextId++;
      const accepted = () => this.accepted(socket);
      this.pending.set(check, { resolve: accepted, reject: accepted });
      socket.send(callText(check, ACCEPTANCE_CHECK, {}));
    };
    socket.onmessage = (event: MessageEvent) => this.receive(event.data);
    socket.onclose = (event: CloseEvent) => this.closed(socket, event);
  }

  private accepted(socket: WebSocket): void {
    if (this.socket !== socket) return;
    const reconnected = this.everConnected;
    this.everConnected = true;
    this.attempt = 0;
    this.setState({ kind: "connected", reconnected });
    if (reconnected) this.restore();
  }

  private closed(socket: WebSocket, event: CloseEvent): void {
    if (this.socket !== socket) return;
    this.socket = null;
    this.open = false;
    const lost = this.pending;
    this.pending = new Map();
    // 1008: the server refused the token (or the window); trying again changes
    // nothing. The page shows that and nothing else, so its calls are dropped
    // unanswered rather than failed one by one behind that screen.
    if (event.code === REFUSED_CLOSE_CODE) {
      this.queue = [];
      this.setState({ kind: "unauthorized", reason: event.reason || "Unauthorized" });
      return;
    }
    for (const call of lost.values()) call.reject(new TransportError("The connection to Vantrel was lost"));
    this.attempt += 1;
    this.setState({ kind: "reconnecting", attempt: this.attempt });
    const delay = reconnectDelay(this.attempt);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.ensureSocket();
    }, delay);
  }

  private receive(data: unknown): void {
    if (data instanceof ArrayBuffer) {
      this.receiveBytes(data);
      return;
    }
    if (typeof data !== "string") return;
    const message = readMessage(data);
    if (message === null) return;
    if (message.kind === "push") {
      const channel = channels.get(message.channel);
      if (channel) channel.onmessage(message.message);
      return;
    }
    const call = this.pending.get(message.id);
    if (!call) return;
    this.pending.delete(message.id);
    if (message.ok) call.resolve(message.value);
    else call.reject(message.error);
  }

  // An answer that is a list of byte values, as a binary frame. The caller
  // gets them as a Uint8Array, which reads like the list of the text answer
  // (index and length) without a number per byte to build.
  private receiveBytes(data: ArrayBuffer): void {
    const answer = readBinaryAnswer(data);
    if (answer === null) return;
    const call = this.pending.get(answer.id);
    if (!call) return;
    this.pending.delete(answer.id);
    call.resolve(answer.bytes);
  }

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    if (!this.identity.token) {
      this.ensureSocket();
      return Promise.reject(new TransportError("Not connected to Vantrel: the page was opened without its token"));
    }
    if (this.state.kind === "unauthorized") return new Promise<T>(() => {});
    const id = this.nextId++;
    const text = callText(id, cmd, args);
    const subscribed = channelsIn(args);
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, {
        resolve: (value) => {
          for (const channel of subscribed) channel.subscription = { cmd, args };
          resolve(value as T);
        },
        reject,
      });
      // A socket the server is closing (a refused token) still counts as open
      // until its close event: what is sent meanwhile waits for the next one.
      if (this.open && this.socket && this.socket.readyState === WebSocket.OPEN) this.socket.send(text);
      else {
        this.queue.push(text);
        this.ensureSocket();
      }
    });
  }

  // Makes the page's named-event listeners and channel subscriptions again on
  // a new socket: the server forgot them with the old one.
  private restore(): void {
    const again: Promise<unknown>[] = [];
    for (const channel of channels.values()) {
      const sub = channel.subscription;
      if (!sub) continue;
      again.push(
        this.invoke(sub.cmd, sub.args).then(
          (result) => channel.resubscribed?.(result),
          (error: unknown) => console.error("Failed to subscribe again:", sub.cmd, error),
        ),
      );
    }
    void Promise.all(again).then(() => {
      for (const listener of this.reconnectListeners) listener();
    });
  }

  start(): void {
    this.ensureSocket();
  }
}

function channelsIn(args: Record<string, unknown>): Channel<unknown>[] {
  const found: Channel<unknown>[] = [];
  for (const value of Object.values(args)) if (value instanceof Channel) found.push(value as Channel<unknown>);
  return found;
}

let transport: Transport | null = null;

function the(): Transport {
  transport ??= new Transport(page);
  return transport;
}

// Calls a command (or a shell plug-in command, "plugin:<name>|<command>"):
// resolves with its result, rejects with the backend's error text (a string),
// or with a TransportError when the call could not be delivered.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return the().invoke<T>(cmd, args);
}

// Runs a read, and runs it again when its call was lost with the connection
// (on its way or unanswered when the socket dropped): the new call waits for
// the next connection. For reads only: what a lost call did is not known.
// Any other failure, or a page that cannot connect at all, rejects as the read did.
export async function readAgainIfLost<T>(read: () => Promise<T>): Promise<T> {
  for (;;) {
    try {
      return await read();
    } catch (error) {
      const state = connectionState().kind;
      if (!(error instanceof TransportError) || state === "no-token" || state === "unauthorized") throw error;
    }
  }
}

export function connect(): void {
  the().start();
}

export function connectionState(): ConnectionState {
  return page.token ? the().state : { kind: "no-token" };
}

export function onConnectionState(listener: StateListener): () => void {
  return the().onState(listener);
}

export function onReconnect(listener: () => void): () => void {
  return the().onReconnect(listener);
}
