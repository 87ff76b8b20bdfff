// The setup's second step: a test request sent through the proxy from a
// browser or a terminal, and the live list where the setup's own rows show.
import { Box, Button, Card, Code, Flex, Heading, Tabs, Text } from "@radix-ui/themes";

import { rowDuration, rowStatus, WAITING_FOR_TRAFFIC } from "./onboardingLogic";
import type { Channel } from "./onboardingLogic";
import { PREPARING_STATUS } from "./preparation";
import type { CaptureStepState } from "./useCaptureStep";

interface Props {
  state: CaptureStepState;
  error: string;
  onNext: () => void;
}

// Where the test request starts: the preferred browser, or curl (run by the
// program, or copied).
function TestChannel({ state }: { state: CaptureStepState }) {
  const { browsers, channel, testing } = state;
  const locked = state.preparing || testing;
  if (browsers.preferred && channel === "browser") {
    return (
      <Card data-testid="onboarding-browser-card">
        <Flex direction="column" gap="2">
          <Text size="2">打开这个 URL 测试</Text>
          <Code className="onboarding-code">{state.browserUrl}</Code>
          <Flex>
            <Button disabled={locked} onClick={() => void state.browserTest()}>
              {testing ? "打开中..." : browsers.preferred === "edge" ? "在 Edge 中打开" : "在 Browser 中打开"}
            </Button>
          </Flex>
        </Flex>
      </Card>
    );
  }
  return (
    <Card data-testid="onboarding-terminal-card">
      <Flex direction="column" gap="2">
        <Text size="2">在终端运行以下命令</Text>
        <Code className="onboarding-code" data-testid="onboarding-command">
          {state.command}
        </Code>
        <Flex gap="2">
          <Button disabled={locked} onClick={() => void state.terminalTest()}>
            {testing ? "执行中..." : "通过代理请求"}
          </Button>
          <Button variant="soft" disabled={locked} onClick={() => void state.copy()}>
            {state.copyLabel}
          </Button>
        </Flex>
      </Flex>
    </Card>
  );
}

// The proxy's address, the step's status and error, and the rows caught so far.
function LiveCapture({ state, error }: { state: CaptureStepState; error: string }) {
  const { captured, shownStatus, target } = state;
  return (
    <Card className="onboarding-live" data-testid="onboarding-live">
      <Flex justify="between" align="center">
        <Text size="2" weight="bold">
          Live capture
        </Text>
        <Code data-testid="onboarding-target">{`${target.host}:${target.port}`}</Code>
      </Flex>
      {shownStatus && (
        <Text size="2" as="div" mt="2" data-testid="onboarding-status">
          {shownStatus}
        </Text>
      )}
      {error && (
        <Text size="2" as="div" color="red" mt="1" data-testid="onboarding-error">
          {error}
        </Text>
      )}
      <Box mt="2">
        {captured.length > 0 ? (
          captured.map((row) => (
            <Flex key={row.id} gap="3" className="onboarding-row" data-testid="onboarding-captured">
              <Text size="1" weight="bold">
                {row.method || "GET"}
              </Text>
              <Text size="1" className="onboarding-url">
                {row.url}
              </Text>
              <Text size="1">{rowStatus(row)}</Text>
              <Text size="1" color="gray">
                {rowDuration(row)}
              </Text>
            </Flex>
          ))
        ) : (
          <Flex align="center" gap="2">
            <span className="onboarding-dot pulse" />
            <Text size="1" color="gray">
              {state.preparing ? PREPARING_STATUS : WAITING_FOR_TRAFFIC}
            </Text>
          </Flex>
        )}
      </Box>
    </Card>
  );
}

export function CaptureStep({ state, error, onNext }: Props) {
  return (
    <Flex direction="column" gap="3">
      <Heading size="4">捕获你的第一条请求</Heading>
      <Text size="2">Vantrel 已在后台监听。发起一条测试请求，确认流量会出现在下方列表里。</Text>
      {state.browsers.preferred ? (
        <Tabs.Root value={state.channel} onValueChange={(value) => state.setChannel(value as Channel)}>
          <Tabs.List>
            <Tabs.Trigger value="browser">Browser</Tabs.Trigger>
            <Tabs.Trigger value="terminal">Terminal</Tabs.Trigger>
          </Tabs.List>
        </Tabs.Root>
      ) : (
        <Text size="2" weight="bold">
          Terminal
        </Text>
      )}
      <TestChannel state={state} />
      <LiveCapture state={state} error={error} />
      <Flex justify="between">
        <Button variant="soft" color="gray" disabled={state.preparing} onClick={() => void state.prepare()}>
          重新准备环境
        </Button>
        <Button disabled={state.captured.length === 0} onClick={onNext}>
          下一步
        </Button>
      </Flex>
    </Flex>
  );
}
