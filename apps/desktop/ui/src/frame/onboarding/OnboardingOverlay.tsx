// The first-run setup over the main window: its heading with the skip, the
// three steps' marks, and the step the user is on.
import { Badge, Box, Button, Card, Flex, Heading, Text } from "@radix-ui/themes";

import { startWindowDrag } from "../../ui/WindowControls";
import { CaptureStep } from "./CaptureStep";
import { CertificateStep } from "./CertificateStep";
import { STEP_TITLES } from "./onboardingLogic";
import type { OnboardingStep } from "./onboardingLogic";
import { useOnboarding } from "./useOnboarding";
import "./onboarding.css";

interface Props {
  onComplete: () => void;
}

function StepMarks({ step }: { step: OnboardingStep }) {
  return (
    <Flex className="onboarding-steps" gap="4" my="4" role="list">
      {([1, 2, 3] as const).map((n) => (
        <Flex
          key={n}
          align="center"
          gap="2"
          role="listitem"
          data-current={n === step || undefined}
          className="onboarding-step"
        >
          <span className="onboarding-step-mark">{n < step ? "✓" : n}</span>
          <Text size="2" weight={n === step ? "bold" : "regular"}>
            {STEP_TITLES[n]}
          </Text>
        </Flex>
      ))}
    </Flex>
  );
}

// The last step: the setup is done, and the way into the program.
function CompleteStep({ completing, error, onEnter }: { completing: boolean; error: string; onEnter: () => void }) {
  return (
    <Flex direction="column" gap="3" align="start">
      <Badge color="green" size="2">
        Setup complete
      </Badge>
      <Heading size="5">你已经可以开始检查流量了</Heading>
      <Button size="3" disabled={completing} onClick={onEnter}>
        进入 Vantrel
      </Button>
      {error && (
        <Text size="2" color="red" data-testid="onboarding-error">
          {error}
        </Text>
      )}
    </Flex>
  );
}

export function OnboardingOverlay({ onComplete }: Props) {
  const setup = useOnboarding(onComplete);
  const { step, error, completing } = setup;
  const complete = () => void setup.complete();

  return (
    <div className="onboarding-overlay" data-testid="onboarding-overlay" data-drag-region onMouseDown={startWindowDrag}>
      <Card size="4" className="onboarding-card" data-step={step}>
        <Flex justify="between" align="start" gap="4">
          <Box>
            <Text size="1" color="gray" as="div">
              Vantrel Setup
            </Text>
            <Heading size="6">在开始之前，先完成一次真实抓包</Heading>
          </Box>
          <Button variant="ghost" color="gray" disabled={completing} onClick={complete}>
            跳过设置
          </Button>
        </Flex>

        <StepMarks step={step} />

        {step === 1 && (
          <CertificateStep
            state={setup.certificate}
            error={error}
            onNext={() => void setup.enterCapture()}
            onContinueOverHttp={() => void setup.enterCapture(true)}
          />
        )}
        {step === 2 && <CaptureStep state={setup.capture} error={error} onNext={setup.leaveCapture} />}
        {step === 3 && <CompleteStep completing={completing} error={error} onEnter={complete} />}
      </Card>
    </div>
  );
}
