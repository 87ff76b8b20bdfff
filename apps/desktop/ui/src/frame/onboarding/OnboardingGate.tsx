import { Suspense, useCallback, useEffect, useState } from "react";
import { useLocation } from "react-router";

import { readAgainIfLost } from "../../platform/transport";
import { currentLabel } from "../../platform/events";
import { getPreferenceStore } from "../../platform/store";
import { ONBOARDING_DONE_KEY } from "./onboardingLogic";
import { lazyPart } from "../../ui/lazyPart";

// The setup's screen loads only for a profile that has not finished it.
const OnboardingOverlay = lazyPart(() =>
  import("./OnboardingOverlay").then((module) => ({ default: module.OnboardingOverlay })),
);

type GateState = "loading" | "open" | "done";

// The first-run setup over the main window's home screen, until it is
// finished or skipped once.
export function OnboardingGate() {
  const location = useLocation();
  const onHome = currentLabel() === "main" && location.pathname === "/";
  const [state, setState] = useState<GateState>("loading");

  useEffect(() => {
    if (!onHome || state !== "loading") return;
    let alive = true;
    // A read lost with the connection is made again once it is back: the
    // flag is only late then, and the setup must not show for it.
    readAgainIfLost(async () => (await getPreferenceStore()).get<boolean>(ONBOARDING_DONE_KEY)).then(
      (done) => alive && setState(done === true ? "done" : "open"),
      (error: unknown) => {
        // Without a readable store the flag is unknown: the setup shows, and
        // finishing it tells the user if the flag cannot be stored either.
        console.error("Failed to read the setup flag:", error);
        if (alive) setState("open");
      },
    );
    return () => {
      alive = false;
    };
  }, [onHome, state]);

  // Where the gate stands, for anyone waiting on it (tests, styles).
  useEffect(() => {
    if (onHome) document.body.dataset.onboarding = state;
  }, [onHome, state]);

  const complete = useCallback(() => setState("done"), []);

  if (!onHome || state !== "open") return null;
  return (
    <Suspense fallback={null}>
      <OnboardingOverlay onComplete={complete} />
    </Suspense>
  );
}
