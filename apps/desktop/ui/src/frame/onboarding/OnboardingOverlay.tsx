import { Badge, Box, Button, Card, Code, Flex, Heading, Tabs, Text } from "@radix-ui/themes";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import type { CertificateStatus } from "../../platform/bindings";
import { runTestRequest, startChromeWithProxy, startEdgeWithProxy } from "../../connect/connectApps/launchers";
import { useSessionStore } from "../../sessions/sessionStore";
import { commands, errorText } from "../../platform/commands";
import { useProxyStore } from "../../models/proxyStore";
import { openUrl, osType } from "../../platform/shell";
import { startWindowDrag } from "../../ui/WindowControls";
import { storeCompletion } from "./onboardingLogic";
import {
  BROWSER_TEST_URL,
  capturedStatus,
  capturedTestRequests,
  certificateLook,
  curlFailureText,
  DEFAULT_CAPTURE_TARGET,
  NO_BROWSERS,
  readyStatus,
  rowDuration,
  rowStatus,
  STEP_TITLES,
  TEST_REQUEST_URL,
  testCommand,
  trustHelp,
  WAITING_FOR_TRAFFIC,
} from "./onboardingLogic";
import type { Browsers, CaptureTarget, Channel, OnboardingStep } from "./onboardingLogic";
import {
  NOT_READY_STATUS,
  prepareCapture,
  PREPARATION_FAILED,
  PREPARING_STATUS,
  PROXY_START_FAILED,
} from "./preparation";
import "./onboarding.css";

const COPY_RESET_MS = 1800;

interface Props {
  onComplete: () => void;
}

export function OnboardingOverlay({ onComplete }: Props) {
  const [step, setStep] = useState<OnboardingStep>(1);
  const [certificate, setCertificate] = useState<CertificateStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [target, setTarget] = useState<CaptureTarget>(DEFAULT_CAPTURE_TARGET);
  const [browsers, setBrowsers] = useState<Browsers>(NO_BROWSERS);
  const [channel, setChannel] = useState<Channel>("terminal");
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [preparing, setPreparing] = useState(false);
  const [testing, setTesting] = useState(false);
  const [copyLabel, setCopyLabel] = useState("复制命令");
  const [completing, setCompleting] = useState(false);

  // Every asynchronous piece checks, after each wait, that the screen it
  // belongs to is still there: the overlay, and for a preparation its run.
  const alive = useRef(true);
  const stepRef = useRef(step);
  stepRef.current = step;
  const startedRef = useRef(startedAt);
  startedRef.current = startedAt;
  const preparationRun = useRef(0);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      preparationRun.current += 1;
    };
  }, []);

  const sessions = useSessionStore((state) => state.sessions);
  const captured = useMemo(() => capturedTestRequests(sessions, startedAt), [sessions, startedAt]);
  const shownStatus = startedAt !== null && captured.length > 0 ? capturedStatus(captured.length) : status;

  const complete = useCallback(async () => {
    setCompleting(true);
    try {
      await storeCompletion();
      preparationRun.current += 1;
      onComplete();
    } catch (failure) {
      console.error("Failed to store the setup flag:", failure);
      if (alive.current) setError(`保存设置状态失败：${errorText(failure, "无法写入偏好设置")}`);
    } finally {
      if (alive.current) setCompleting(false);
    }
  }, [onComplete]);

  // ---- Step 1: the root certificate ----

  const readCertificate = useCallback(async (): Promise<CertificateStatus | null> => {
    setBusy(true);
    try {
      const result = await commands.checkRootCaStatus(null);
      if (!alive.current) return null;
      if (result.status === "error") {
        setError(errorText(result.error, "读取根证书状态失败"));
        return null;
      }
      setCertificate(result.data);
      return result.data;
    } catch (failure) {
      console.error("读取根证书状态失败:", failure);
      if (alive.current) setError("读取根证书状态失败");
      return null;
    } finally {
      if (alive.current) setBusy(false);
    }
  }, []);

  useEffect(() => {
    void readCertificate();
  }, [readCertificate]);

  const install = async () => {
    setBusy(true);
    setError("");
    setNotice("");
    try {
      const result = await commands.installRootCa();
      if (!alive.current) return;
      if (result.status === "error") setError(errorText(result.error, "安装根证书失败"));
    } catch (failure) {
      console.error("安装根证书失败:", failure);
      if (alive.current) setError("安装根证书失败");
    }
    if (!alive.current) return;
    const read = await readCertificate();
    if (read?.installed && !read.trusted && alive.current) {
      setNotice("根证书已安装，但系统尚未确认信任，请在系统证书设置中完成信任后点击重新检查。");
    }
  };

  const help = trustHelp(osType());
  const openHelp = async () => {
    if (help.notice) {
      setNotice(help.notice);
      return;
    }
    if (!help.open) return;
    try {
      await openUrl(help.open);
    } catch (failure) {
      console.error("打开系统证书设置失败:", failure);
      if (alive.current) setError("打开系统证书设置失败");
    }
  };

  // ---- Step 2: the first capture ----

  const prepare = useCallback(async () => {
    const run = ++preparationRun.current;
    const current = () => alive.current && stepRef.current === 2 && preparationRun.current === run;
    setPreparing(true);
    setError("");
    if (startedRef.current === null) setStatus(PREPARING_STATUS);
    const proxy = useProxyStore.getState();
    const outcome = await prepareCapture(
      {
        getProxyConfig: proxy.getProxyConfig,
        proxyState: () => {
          const state = useProxyStore.getState();
          return { host: state.proxyHost, port: state.proxyPort, running: state.isProxyRunning };
        },
        startProxy: proxy.startProxy,
        availableBrowsers: () => commands.getAvailableBrowsers(),
      },
      current,
    );
    if (outcome === null || !current()) return;
    if (outcome.ok) {
      setTarget(outcome.target);
      setBrowsers(outcome.browsers);
      if (startedRef.current === null) setStatus(readyStatus(outcome.detectionFailed, outcome.browsers));
    } else {
      setError(outcome.proxyStartFailed ? PROXY_START_FAILED : PREPARATION_FAILED);
      if (startedRef.current === null) setStatus(NOT_READY_STATUS);
    }
    setPreparing(false);
  }, []);

  const enterCapture = async () => {
    setStatus("");
    setError("");
    setNotice("");
    stepRef.current = 2;
    setStep(2);
    setChannel("terminal");
    await prepare();
  };

  // The channel follows what the browser check finds: a preferred browser
  // opens the Browser tab, none leaves the terminal.
  useEffect(() => {
    if (step === 2) setChannel(browsers.preferred ? "browser" : "terminal");
  }, [step, browsers.preferred]);

  const startTest = () => {
    const now = Date.now();
    startedRef.current = now;
    setStartedAt(now);
    setError("");
    setStatus(WAITING_FOR_TRAFFIC);
  };

  const browserTest = async () => {
    const preferred = browsers.preferred;
    if (!preferred) {
      setChannel("terminal");
      setError("当前设备未检测到可用浏览器，请改用 Terminal 继续。");
      return;
    }
    startTest();
    setTesting(true);
    const launch = { port: target.port, host: target.host, url: BROWSER_TEST_URL };
    const fallback = "启动浏览器失败，请改用 Terminal 继续。";
    try {
      const result = preferred === "edge" ? await startEdgeWithProxy(launch) : await startChromeWithProxy(launch);
      if (!alive.current) return;
      if (result.status === "error") setError(errorText(result.error, fallback));
      else if (!result.data.success) setError(errorText(result.data.error ?? result.data.message, fallback));
      else setStatus(`已在 ${preferred === "edge" ? "Edge" : "Chrome"} 中打开测试请求，等待流量中…`);
    } catch (failure) {
      console.error(fallback, failure);
      if (alive.current) setError(fallback);
    } finally {
      if (alive.current) setTesting(false);
    }
  };

  const terminalTest = async () => {
    startTest();
    setTesting(true);
    try {
      const result = await runTestRequest({ host: target.host, port: target.port, url: TEST_REQUEST_URL });
      if (!alive.current) return;
      if (result.status === "error") setError(curlFailureText(result.error));
      else if (!result.data.success) setError(curlFailureText(result.data.error));
      else setStatus("已主动执行测试请求，等待流量中…");
    } catch (failure) {
      console.error("执行测试请求失败:", failure);
      if (alive.current) setError(curlFailureText(""));
    } finally {
      if (alive.current) setTesting(false);
    }
  };

  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (copyTimer.current) clearTimeout(copyTimer.current);
    },
    [],
  );
  const copy = async () => {
    startTest();
    const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
    if (!clipboard?.writeText) {
      setError("当前环境不支持系统剪贴板，请手动复制下方命令。");
      return;
    }
    try {
      await clipboard.writeText(testCommand(target));
      if (!alive.current) return;
      setCopyLabel("已复制");
      if (copyTimer.current) clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopyLabel("复制命令"), COPY_RESET_MS);
      setStatus("命令已复制。你可以手动粘贴运行，或直接点击“通过代理请求”。");
    } catch (failure) {
      console.error("复制命令失败:", failure);
      if (alive.current) setError("复制命令失败，请手动复制后执行。");
    }
  };

  const leaveCapture = () => {
    preparationRun.current += 1;
    stepRef.current = 3;
    setPreparing(false);
    setStep(3);
  };

  const look = certificateLook(certificate);
  const trusted = certificate?.trusted === true;
  const untrusted = certificate?.installed === true && !trusted;
  const actionsLocked = preparing || testing;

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
          <Button variant="ghost" color="gray" disabled={completing} onClick={() => void complete()}>
            跳过设置
          </Button>
        </Flex>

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

        {step === 1 && (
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
              <Button disabled={busy || trusted} onClick={() => void install()}>
                {busy ? "处理中..." : trusted ? "已信任" : "安装根证书"}
              </Button>
              {untrusted && (
                <>
                  <Button variant="soft" onClick={() => void openHelp()}>
                    {help.label}
                  </Button>
                  <Button variant="soft" color="gray" disabled={busy} onClick={() => void readCertificate()}>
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
            <Flex justify="end">
              <Button disabled={!trusted} onClick={() => void enterCapture()}>
                下一步
              </Button>
            </Flex>
          </Flex>
        )}

        {step === 2 && (
          <Flex direction="column" gap="3">
            <Heading size="4">捕获你的第一条请求</Heading>
            <Text size="2">Vantrel 已在后台监听。发起一条测试请求，确认流量会出现在下方列表里。</Text>
            {browsers.preferred ? (
              <Tabs.Root value={channel} onValueChange={(value) => setChannel(value as Channel)}>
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
            {browsers.preferred && channel === "browser" ? (
              <Card data-testid="onboarding-browser-card">
                <Flex direction="column" gap="2">
                  <Text size="2">打开这个 URL 测试</Text>
                  <Code className="onboarding-code">{BROWSER_TEST_URL}</Code>
                  <Flex>
                    <Button disabled={actionsLocked} onClick={() => void browserTest()}>
                      {testing ? "打开中..." : browsers.preferred === "edge" ? "在 Edge 中打开" : "在 Browser 中打开"}
                    </Button>
                  </Flex>
                </Flex>
              </Card>
            ) : (
              <Card data-testid="onboarding-terminal-card">
                <Flex direction="column" gap="2">
                  <Text size="2">在终端运行以下命令</Text>
                  <Code className="onboarding-code" data-testid="onboarding-command">
                    {testCommand(target)}
                  </Code>
                  <Flex gap="2">
                    <Button disabled={actionsLocked} onClick={() => void terminalTest()}>
                      {testing ? "执行中..." : "通过代理请求"}
                    </Button>
                    <Button variant="soft" disabled={actionsLocked} onClick={() => void copy()}>
                      {copyLabel}
                    </Button>
                  </Flex>
                </Flex>
              </Card>
            )}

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
                      {preparing ? PREPARING_STATUS : WAITING_FOR_TRAFFIC}
                    </Text>
                  </Flex>
                )}
              </Box>
            </Card>

            <Flex justify="between">
              <Button variant="soft" color="gray" disabled={preparing} onClick={() => void prepare()}>
                重新准备环境
              </Button>
              <Button disabled={captured.length === 0} onClick={leaveCapture}>
                下一步
              </Button>
            </Flex>
          </Flex>
        )}

        {step === 3 && (
          <Flex direction="column" gap="3" align="start">
            <Badge color="green" size="2">
              Setup complete
            </Badge>
            <Heading size="5">你已经可以开始检查流量了</Heading>
            <Button size="3" disabled={completing} onClick={() => void complete()}>
              进入 Vantrel
            </Button>
            {error && (
              <Text size="2" color="red" data-testid="onboarding-error">
                {error}
              </Text>
            )}
          </Flex>
        )}
      </Card>
    </div>
  );
}
