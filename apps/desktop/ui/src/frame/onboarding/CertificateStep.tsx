// The setup's first step: install the root certificate and have the system
// trust it, with the status as it reads now.
import { Button, Flex, Heading, Text } from "@radix-ui/themes";

import { certificateLook } from "./onboardingLogic";
import type { CertificateStepState } from "./useCertificateStep";

interface Props {
  state: CertificateStepState;
  error: string;
  onNext: () => void;
  // On to the test over plain HTTP, without an installed root.
  onContinueOverHttp: () => void;
}

export function CertificateStep({ state, error, onNext, onContinueOverHttp }: Props) {
  const { certificate, busy, notice, help } = state;
  const look = certificateLook(certificate);
  const trusted = certificate?.trusted === true;
  const untrusted = certificate?.installed === true && !trusted;
  return (
    <Flex direction="column" gap="3">
      <Heading size="4">安装并信任根证书</Heading>
      <Text size="2">Vantrel 需要本机根证书才能解密 HTTPS 流量。证书只保存在你的设备上，不会上传。</Text>
      <ol className="onboarding-list">
        <li>点击“安装根证书”，按系统提示把 Vantrel CA 导入系统。</li>
        <li>在系统证书设置里找到 Vantrel CA，并将它设置为受信任。</li>
        <li>回到这里点击“重新检查”，确认状态变成已信任。</li>
      </ol>
      <Flex align="center" gap="2" data-testid="onboarding-cert-status" data-tone={look.tone}>
        <span className={`onboarding-dot ${look.tone}`} />
        <Text size="2">{look.text}</Text>
      </Flex>
      <Flex gap="2" wrap="wrap">
        <Button disabled={busy || trusted} onClick={() => void state.install()}>
          {busy ? "处理中..." : trusted ? "已信任" : "安装根证书"}
        </Button>
        {untrusted && (
          <>
            <Button variant="soft" onClick={() => void state.openHelp()}>
              {help.label}
            </Button>
            <Button variant="soft" color="gray" disabled={busy} onClick={() => void state.readCertificate()}>
              重新检查
            </Button>
          </>
        )}
      </Flex>
      {notice && (
        <Text size="2" color="amber" data-testid="onboarding-notice">
          {notice}
        </Text>
      )}
      {error && (
        <Text size="2" color="red" data-testid="onboarding-error">
          {error}
        </Text>
      )}
      {error && state.detail && (
        <Text size="1" color="gray" data-testid="onboarding-error-detail">
          {state.detail}
        </Text>
      )}
      <Flex justify="end" gap="2">
        {!trusted && state.canContinueOverHttp && (
          <Button variant="soft" onClick={onContinueOverHttp}>
            改用 HTTP 测试继续
          </Button>
        )}
        <Button disabled={!trusted} onClick={onNext}>
          下一步
        </Button>
      </Flex>
    </Flex>
  );
}
