// The shell's "app-action" event (tray menu, dock menu, deep links): one id,
// sometimes a tool id, and what each id does in the main window.
import { toast } from "sonner";

import type { LaunchResult, Result } from "../../platform/bindings";
import { errorText, failureToast, run } from "../../platform/commands";
import { TOOL_IDS } from "../../platform/windows";

export const APP_ACTION_EVENT = "app-action";

// Where "Feedback" leads.
export const FEEDBACK_URL = "https://github.com/vantrel/vantrel/issues";

export const APP_ACTION_IDS = [
  "open-settings",
  "open-root-ca-download",
  "set-theme-system",
  "toggle-theme-explicit",
  "toggle-proxy",
  "launch-terminal-proxy",
  "launch-chrome-new",
  "open-feedback",
  "open-tool-window",
] as const;
export type AppActionId = (typeof APP_ACTION_IDS)[number];

export interface AppAction {
  id: AppActionId;
  toolId?: string;
}

export function readAppAction(payload: unknown): AppAction | null {
  if (payload === null || typeof payload !== "object") return null;
  const record = payload as Record<string, unknown>;
  if (typeof record.id !== "string" || !(APP_ACTION_IDS as readonly string[]).includes(record.id)) return null;
  const action: AppAction = { id: record.id as AppActionId };
  if (typeof record.toolId === "string" && record.toolId !== "") action.toolId = record.toolId;
  return action;
}

// What the actions reach, handed in so that the table stays testable.
export interface AppActionServices {
  openSettings: () => Promise<void>;
  setTheme: (theme: "system" | "light" | "dark") => Promise<void>;
  resolvedTheme: () => "light" | "dark";
  toggleProxy: () => Promise<void>;
  // "http://" + this is the proxy's address for a client on this machine.
  proxyAddress: () => string;
  launchTerminal: (env: Record<string, string>) => Promise<Result<LaunchResult, string>>;
  launchChrome: (proxyServer: string) => Promise<Result<LaunchResult, string>>;
  openUrl: (url: string) => Promise<void>;
  openToolWindow: (toolId: string) => Promise<void>;
  closeToolDialog: () => void;
  openRootCaDownload: () => void;
}

// A launch either fails as a command or reports no success in its result.
// The launchers log a call that failed on its way themselves: a failure here
// is only shown.
async function launched(call: Promise<Result<LaunchResult, string>>, fallback: string): Promise<void> {
  const result = await run(call, { fallback, log: false });
  if (result === undefined) return;
  if (!result.success) {
    failureToast(fallback, errorText(result.error ?? result.message, fallback));
    return;
  }
  if (result.message) toast.success(result.message);
}

export async function runAppAction(action: AppAction, services: AppActionServices): Promise<void> {
  console.info("App action:", action.id, action.toolId ?? "");
  switch (action.id) {
    case "open-settings":
      await services.openSettings();
      return;
    case "open-root-ca-download":
      services.openRootCaDownload();
      return;
    case "set-theme-system":
      await services.setTheme("system");
      return;
    case "toggle-theme-explicit":
      await services.setTheme(services.resolvedTheme() === "dark" ? "light" : "dark");
      return;
    case "toggle-proxy":
      await services.toggleProxy();
      return;
    case "launch-terminal-proxy": {
      const url = `http://${services.proxyAddress()}`;
      await launched(
        services.launchTerminal({ HTTP_PROXY: url, HTTPS_PROXY: url, http_proxy: url, https_proxy: url }),
        "打开终端失败",
      );
      return;
    }
    case "launch-chrome-new":
      await launched(services.launchChrome(services.proxyAddress()), "打开 Chrome 失败");
      return;
    case "open-feedback":
      try {
        await services.openUrl(FEEDBACK_URL);
      } catch (error) {
        console.error("打开 Feedback 链接失败:", error);
        toast.error("打开 Feedback 链接失败");
      }
      return;
    case "open-tool-window":
      if (!action.toolId || !(TOOL_IDS as readonly string[]).includes(action.toolId)) return;
      services.closeToolDialog();
      await services.openToolWindow(action.toolId);
      return;
  }
}
