// What the setup's step hooks share. Every asynchronous piece checks, after
// each wait, that the overlay is still there (`alive`).
import type { RefObject } from "react";

import type { OnboardingStep } from "./onboardingLogic";

export interface SetupShared {
  alive: RefObject<boolean>;
  step: OnboardingStep;
  // The step as set, ahead of the next render.
  stepRef: RefObject<OnboardingStep>;
  setError: (text: string) => void;
  // setError while the overlay is still there.
  showError: (text: string) => void;
}
