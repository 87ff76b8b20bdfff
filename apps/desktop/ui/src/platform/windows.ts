// The secondary windows the interface opens, and the hand-shake by which a new
// window gets its first data from the window that opened it: the new window
// says "<name>-ready", the opener answers "<name>-initial".
import { emitTo, listen } from "./events";
import type { EventMessage, Unlisten } from "./events";
import { AppWindow, createWindow, windowByLabel, WindowBlocked } from "./shell";
import type { WindowOptions } from "./shell";

export const TOOL_IDS = ["json-to-ts", "json-preview", "diff-text", "code-snippet", "qr-code"] as const;
export type ToolId = (typeof TOOL_IDS)[number];

export interface OpenedWindow {
  window: AppWindow;
  wasExisting: boolean;
}

interface WindowSpec {
  label: string;
  route: string;
  options: WindowOptions;
  failureLog: string;
}

const SETTINGS: WindowSpec = {
  label: "settings",
  route: "settings",
  options: {
    title: "General",
    width: 750,
    height: 650,
    minWidth: 750,
    minHeight: 650,
    maxWidth: 750,
    maxHeight: 650,
    skipTaskbar: true,
    maximizable: false,
    resizable: false,
  },
  failureLog: "打开设置窗口失败:",
};
const REQUEST: WindowSpec = {
  label: "send-request",
  route: "request",
  options: { title: "Request Tool", width: 1040, height: 760, minWidth: 900, minHeight: 640 },
  failureLog: "打开请求窗口失败:",
};
const BREAKPOINTS: WindowSpec = {
  label: "breakpoints",
  route: "breakpoints",
  options: { title: "Breakpoints", width: 750, height: 520 },
  failureLog: "打开断点窗口失败:",
};
function toolSpec(toolId: string): WindowSpec {
  return {
    label: `tool-workbench-${toolId}`,
    route: `tools/${toolId}`,
    options: { title: "Tool Workbench", width: 1120, height: 780, minWidth: 900, minHeight: 620 },
    failureLog: "打开工具工作台失败:",
  };
}

// Who tells the user that the browser refused a window, with a way to open
// it on a click (the frame sets it); `open` opens it again.
type BlockedWindowHandler = (label: string, open: () => void) => void;
let blockedWindowHandler: BlockedWindowHandler | null = null;
export function onWindowBlocked(handler: BlockedWindowHandler | null): void {
  blockedWindowHandler = handler;
}

// Shows and focuses the window of that label, or creates it (hidden,
// then shown and focused once its page exists). A creation error is only
// logged; a window the browser refused is handed to the blocked-window handler.
async function openWindow(spec: WindowSpec): Promise<OpenedWindow | null> {
  const existing = await windowByLabel(spec.label);
  if (existing) {
    await existing.show();
    await existing.setFocus();
    return { window: existing, wasExisting: true };
  }
  const window = new AppWindow(spec.label);
  createWindow(spec.label, spec.route, spec.options)
    .then(async () => {
      await window.show();
      await window.setFocus();
    })
    .catch((error: unknown) => {
      if (error instanceof WindowBlocked && blockedWindowHandler) {
        console.warn(spec.failureLog, error.message);
        blockedWindowHandler(spec.label, () => void openWindow(spec));
      } else console.error(spec.failureLog, error);
    });
  return { window, wasExisting: false };
}

export async function createSettingWindow(): Promise<void> {
  await openWindow(SETTINGS);
}
export function createRequestWindow(): Promise<OpenedWindow | null> {
  return openWindow(REQUEST);
}
export function createBreakpointWindow(): Promise<OpenedWindow | null> {
  return openWindow(BREAKPOINTS);
}
export function createToolWorkbenchWindow(toolId: string): Promise<OpenedWindow | null> {
  return openWindow(toolSpec(toolId));
}
export function toolWindowLabel(toolId: string): string {
  return `tool-workbench-${toolId}`;
}

// ---- The hand-shake -------------------------------------------------------------

export interface HandshakeServices {
  listen: <T>(event: string, handler: (message: EventMessage<T>) => void) => Promise<Unlisten>;
  emitTo: (target: string, event: string, payload?: unknown) => Promise<void>;
  log: (message: string) => void;
  setTimer: (callback: () => void, ms: number) => () => void;
}

const defaultServices: HandshakeServices = {
  listen,
  emitTo,
  log: (message) => console.warn(message),
  setTimer: (callback, ms) => {
    const id = setTimeout(callback, ms);
    return () => clearTimeout(id);
  },
};

export interface OpenWithInitOptions {
  opener: () => Promise<OpenedWindow | null>;
  readyEvent: string;
  initialEvent: string;
  payload?: string;
  timeoutMs?: number;
  // Whether a ready event comes from the opened window.
  matches?: (payload: unknown, window: AppWindow) => boolean;
}

function labelOf(payload: unknown): string | undefined {
  if (payload !== null && typeof payload === "object" && "label" in payload) {
    const label = (payload as { label?: unknown }).label;
    return typeof label === "string" ? label : undefined;
  }
  return undefined;
}

// Opens a window and hands it its initial data once it says it is ready, or
// after the time-out anyway. Resolves with whether it became ready.
export async function openWindowWithInit(
  options: OpenWithInitOptions,
  services: HandshakeServices = defaultServices,
): Promise<boolean> {
  const timeoutMs = options.timeoutMs ?? 6000;
  let target: AppWindow | null = null;
  let remembered: { payload: unknown } | null = null;
  let ready = false;
  let settle: ((ready: boolean) => void) | null = null;
  const counts = (payload: unknown, window: AppWindow): boolean => {
    if (options.matches) return options.matches(payload, window);
    const label = labelOf(payload);
    return label === undefined || label === window.label;
  };
  let stopListening: Unlisten | null = null;
  let listening = true;
  const stop = () => {
    listening = false;
    stopListening?.();
    stopListening = null;
  };
  const unlisten = await services.listen<unknown>(options.readyEvent, ({ payload }) => {
    if (!listening || ready) return;
    if (target === null) {
      remembered = { payload };
      return;
    }
    if (counts(payload, target)) {
      ready = true;
      stop();
      settle?.(true);
    }
  });
  stopListening = unlisten;
  if (!listening) unlisten();
  let timedOut = false;
  const cancelTimer = services.setTimer(() => {
    timedOut = true;
    stop();
    settle?.(false);
  }, timeoutMs);

  const send = async (to: AppWindow) => {
    if (options.payload !== undefined) await services.emitTo(to.label, options.initialEvent, options.payload);
    else await services.emitTo(to.label, options.initialEvent);
  };

  const opened = await options.opener();
  if (!opened) {
    cancelTimer();
    stop();
    return false;
  }
  target = opened.window;
  const early = remembered as { payload: unknown } | null;
  if (!opened.wasExisting && !ready && early !== null && counts(early.payload, target)) {
    ready = true;
  }
  if (ready && !opened.wasExisting) {
    cancelTimer();
    stop();
    await send(target);
    return true;
  }
  if (opened.wasExisting) {
    cancelTimer();
    stop();
    await send(target);
    await target.show();
    await target.setFocus();
    return true;
  }
  const becameReady = timedOut
    ? false
    : await new Promise<boolean>((resolve) => {
        settle = resolve;
      });
  cancelTimer();
  if (!becameReady) services.log(`${options.readyEvent} timeout, sending initial data anyway`);
  await send(target);
  return becameReady;
}

// The tool workbench's hand-shake counts only its own window and tool.
export function openToolWindowWithInit(toolId: string, payload?: unknown): Promise<boolean> {
  const initial = payload === undefined ? { toolId } : { toolId, payload };
  return openWindowWithInit({
    opener: () => createToolWorkbenchWindow(toolId),
    readyEvent: "tool-workbench-ready",
    initialEvent: "tool-workbench-initial",
    payload: JSON.stringify(initial),
    matches: (ready, window) => {
      if (ready === null || typeof ready !== "object") return false;
      const r = ready as { label?: unknown; toolId?: unknown };
      return r.label === window.label && r.toolId === toolId;
    },
  });
}

// Reads an initial payload given as JSON text or as an object; null for a text
// that is not JSON (logged).
export function readInitialPayload<T>(payload: unknown): T | null {
  if (typeof payload === "string") {
    try {
      return JSON.parse(payload) as T;
    } catch (error) {
      console.error("Ignoring an initial payload that is not JSON:", error);
      return null;
    }
  }
  return (payload ?? null) as T | null;
}
