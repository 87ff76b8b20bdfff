// The first-run setup as state: which step shows, the error line every step
// has, the way from one step to the next, and the completion flag stored at
// the end or on a skip. Each step's own state is its hook's.
import { useCallback, useEffect, useRef, useState } from "react";

import { errorText } from "../../platform/commands";
import { storeCompletion } from "./onboardingLogic";
import type { OnboardingStep } from "./onboardingLogic";
import { useCaptureStep } from "./useCaptureStep";
import type { CaptureStepState } from "./useCaptureStep";
import { useCertificateStep } from "./useCertificateStep";
import type { CertificateStepState } from "./useCertificateStep";
import type { SetupShared } from "./setupShared";

export interface OnboardingState {
  step: OnboardingStep;
  error: string;
  completing: boolean;
  complete: () => Promise<void>;
  certificate: CertificateStepState;
  capture: CaptureStepState;
  // Over plain HTTP when the root could not be installed.
  enterCapture: (overHttp?: boolean) => Promise<void>;
  leaveCapture: () => void;
}

export function useOnboarding(onComplete: () => void): OnboardingState {
  const [step, setStep] = useState<OnboardingStep>(1);
  const [error, setError] = useState("");
  const [completing, setCompleting] = useState(false);

  const alive = useRef(true);
  const stepRef = useRef(step);
  stepRef.current = step;
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const showError = useCallback((text: string) => {
    if (alive.current) setError(text);
  }, []);
  const shared: SetupShared = { alive, step, stepRef, setError, showError };
  const certificate = useCertificateStep(shared);
  const capture = useCaptureStep(shared, certificate.certificate?.cert_path ?? "");
  const { abandon } = capture;

  const complete = useCallback(async () => {
    setCompleting(true);
    try {
      await storeCompletion();
      abandon();
      onComplete();
    } catch (failure) {
      console.error("Failed to store the setup flag:", failure);
      if (alive.current) setError(`保存设置状态失败：${errorText(failure, "无法写入偏好设置")}`);
    } finally {
      if (alive.current) setCompleting(false);
    }
  }, [abandon, onComplete]);

  const enterCapture = async (overHttp = false) => {
    setError("");
    certificate.clearNotice();
    stepRef.current = 2;
    setStep(2);
    await capture.enter(overHttp);
  };

  const leaveCapture = () => {
    capture.leave();
    stepRef.current = 3;
    setStep(3);
  };

  return { step, error, completing, complete, certificate, capture, enterCapture, leaveCapture };
}
