import { useEffect } from "react";
import { HashRouter } from "react-router";

import { ExitConfirmDialog } from "./ExitConfirmDialog";
import { listen } from "../platform/events";
import { OnboardingGate } from "./onboarding/OnboardingGate";
import { usePreferences } from "../models/preferences/PreferencesProvider";
import { AppRoutes } from "./routes";
import { deepLinkCurrent, osType } from "../platform/shell";
import { useBreakpointEvents } from "./useBreakpointEvents";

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
