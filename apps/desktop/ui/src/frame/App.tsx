import { useEffect } from "react";
import { HashRouter } from "react-router";

import { ExitConfirmDialog } from "./ExitConfirmDialog";
import { listen } from "../platform/events";
import { OnboardingGate } from "./onboarding/OnboardingGate";
import { usePreferences } from "../models/preferences/PreferencesProvider";
import { AppRoutes } from "./routes";
import { deepLinkCurrent, osType } from "../platform/shell";
import { useBreakpointEvents } from "./useBreakpointEvents";
import { onWindowBlocked } from "../platform/windows";
import { toast } from "sonner";

function windowName(label: string): string {
  if (label === "breakpoints") return "断点窗口";
  if (label === "settings") return "设置窗口";
  if (label === "send-request") return "请求窗口";
  if (label.startsWith("tool-workbench-")) return "工具工作台";
  return label;
}

// A window the browser refused (it opens windows only on a click): the toast's
// button is that click.
function showBlockedWindow(label: string, open: () => void): void {
  toast.warning(`浏览器拦截了${windowName(label)}`, {
    id: `window-blocked-${label}`,
    description: "浏览器只在点击时打开新窗口，请点按钮打开它。",
    duration: Infinity,
    action: { label: "打开窗口", onClick: open },
  });
}

let deepLinkListening = false;
function listenToDeepLinks(): void {
  if (deepLinkListening) return;
  deepLinkListening = true;
  listen<unknown>("deep-link://new-url", ({ payload }) => console.info("Deep link:", payload)).catch((error: unknown) =>
    console.error("Failed to listen to deep links:", error),
  );
}

// The root of every window.
export function App() {
  const { resolvedTheme } = usePreferences();
  useBreakpointEvents();

  useEffect(() => {
    onWindowBlocked(showBlockedWindow);
    return () => onWindowBlocked(null);
  }, []);

  useEffect(() => {
    listenToDeepLinks();
    deepLinkCurrent().then(
      (links) => console.info("Started with deep link:", links),
      (error: unknown) => console.error("Failed to read the deep link:", error),
    );
  }, []);

  useEffect(() => {
    document.documentElement.style.backgroundColor = resolvedTheme === "dark" ? "#0b0f14" : "#edf2f7";
    document.body.classList.add(osType());
  }, [resolvedTheme]);

  return (
    <>
      <ExitConfirmDialog />
      <HashRouter>
        <OnboardingGate />
        <AppRoutes />
      </HashRouter>
    </>
  );
}
