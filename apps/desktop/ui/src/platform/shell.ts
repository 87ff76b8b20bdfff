// The shell's services as the interface uses them: windows, the opener, the
// application's version, the updater and the process. In the native front they
// are plug-in calls; in a plain browser tab a window the interface opens is a
// browser window of the same page, links open in a new tab, and what has no
// browser counterpart (always on top, maximising) is not offered.
import { invoke, page, windowFragment } from "./transport";

export const isNativeFront = (): boolean => page.native;

export type OsType = "windows" | "macos" | "linux";

export function osType(): OsType {
  const platform =
    (navigator as Navigator & { userAgentData?: { platform?: string } }).userAgentData?.platform ??
    navigator.platform ??
    "";
  const text = `${platform} ${navigator.userAgent}`.toLowerCase();
  if (text.includes("win")) return "windows";
  if (text.includes("mac")) return "macos";
  return "linux";
}

export const isMac = (): boolean => osType() === "macos";

// ---- Windows ----------------------------------------------------------------

export interface WindowOptions {
  title: string;
  width: number;
  height: number;
  minWidth?: number;
  minHeight?: number;
  maxWidth?: number;
  maxHeight?: number;
  skipTaskbar?: boolean;
  maximizable?: boolean;
  resizable?: boolean;
}

// One window of the program, by label.
export class AppWindow {
  constructor(readonly label: string) {}

  private call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${command}`, { label: this.label, ...args });
  }

  async show(): Promise<void> {
    if (isNativeFront()) await this.call("show");
  }

  async setFocus(): Promise<void> {
    if (isNativeFront()) await this.call("set_focus");
    else browserWindows.get(this.label)?.focus();
  }

  async close(): Promise<void> {
    if (isNativeFront()) await this.call("close");
    else if (this.label === page.label) window.close();
    else browserWindows.get(this.label)?.close();
  }

  async minimize(): Promise<void> {
    await this.call("minimize");
  }

  async toggleMaximize(): Promise<void> {
    await this.call("toggle_maximize");
  }

  async isMaximized(): Promise<boolean> {
    return isNativeFront() ? this.call<boolean>("is_maximized") : false;
  }

  async setTitle(title: string): Promise<void> {
    if (this.label === page.label) document.title = title;
    if (isNativeFront()) await this.call("set_title", { value: title });
  }

  async isAlwaysOnTop(): Promise<boolean> {
    return this.call<boolean>("is_always_on_top");
  }

  async setAlwaysOnTop(value: boolean): Promise<void> {
    await this.call("set_always_on_top", { value });
  }

  async startDragging(): Promise<void> {
    await this.call("start_dragging");
  }
}

export function currentWindow(): AppWindow {
  return new AppWindow(page.label);
}

// Windows this page opened in a plain browser, by label.
const browserWindows = new Map<string, Window>();

export async function windowByLabel(label: string): Promise<AppWindow | null> {
  if (isNativeFront()) {
    const labels = await invoke<string[]>("plugin:window|get_all_windows");
    return labels.includes(label) ? new AppWindow(label) : null;
  }
  const opened = browserWindows.get(label);
  if (opened && !opened.closed) return new AppWindow(label);
  browserWindows.delete(label);
  return null;
}

// Creates a window of this page showing `route`. Resolves once its page
// exists (native front) or the browser opened it; rejects with the reason.
// A browser opens a window only on a click: one asked for without (a
// breakpoint hit, a hand-shake after a wait) is refused.
export class WindowBlocked extends Error {
  constructor(readonly label: string) {
    super("The browser blocked the new window");
  }
}

export async function createWindow(label: string, route: string, options: WindowOptions): Promise<AppWindow> {
  if (isNativeFront()) {
    await invoke("plugin:webview|create_webview_window", {
      options: {
        label,
        url: `index.html#${route}`,
        title: options.title,
        width: options.width,
        height: options.height,
        minWidth: options.minWidth,
        minHeight: options.minHeight,
        maxWidth: options.maxWidth,
        maxHeight: options.maxHeight,
        center: true,
        visible: false,
        decorations: osType() === "macos",
        hiddenTitle: true,
        titleBarStyle: "overlay",
        transparent: false,
        fullscreen: false,
        skipTaskbar: options.skipTaskbar ?? false,
        maximizable: options.maximizable ?? true,
        resizable: options.resizable ?? true,
      },
    });
    return new AppWindow(label);
  }
  const url = `${window.location.origin}${window.location.pathname}#${windowFragment(page, label, route)}`;
  const features = `popup=yes,width=${options.width},height=${options.height}`;
  const opened = window.open(url, label, features);
  if (!opened) throw new WindowBlocked(label);
  browserWindows.set(label, opened);
  return new AppWindow(label);
}

// ---- Other services -----------------------------------------------------------

export async function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

// Opens an http(s), mailto or tel address outside the program.
export async function openUrl(url: string): Promise<void> {
  if (isNativeFront()) {
    await invoke("plugin:opener|open_url", { url });
    return;
  }
  // With "noopener" the browser answers null even when the tab opened, so a
  // blocked tab could not be told from an opened one: the new tab's link back
  // to this page is cut by hand instead, before it loads anything.
  const opened = window.open(url, "_blank");
  if (opened) {
    opened.opener = null;
    return;
  }
  if (!/^(mailto|tel):/.test(url)) throw new Error(`Failed to open ${url}`);
}

// Opens a file or an application of this machine with the shell.
export async function openPath(path: string): Promise<void> {
  await invoke("plugin:opener|open_path", { path });
}

export async function deepLinkCurrent(): Promise<string[] | null> {
  return invoke<string[] | null>("plugin:deep-link|get_current");
}

export interface UpdateInfo {
  version: string;
  date?: string | null;
  body?: string | null;
}

// Asks the shell's updater; null when there is no update.
export async function checkForUpdate(): Promise<UpdateInfo | null> {
  return invoke<UpdateInfo | null>("plugin:updater|check");
}

export async function restartApp(): Promise<void> {
  await invoke("plugin:process|restart");
}

export interface OpenDialogOptions {
  title?: string;
  directory: boolean;
  multiple: boolean;
}

// The native front's file or folder chooser: the chosen path (or paths), or
// null when the user cancelled.
export async function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options });
}
