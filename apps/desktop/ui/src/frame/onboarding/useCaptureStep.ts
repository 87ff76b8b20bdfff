// The setup's second step as state: the capture made ready (the proxy
// running, the browsers found), the test request sent from a browser, from
// curl or by hand, and the setup's own rows among the live sessions.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { runTestRequest, startChromeWithProxy, startEdgeWithProxy } from "../../connect/connectApps/launchers";
import { commands, errorText, run } from "../../platform/commands";
import { connectionState } from "../../platform/transport";
import type { SessionRow } from "../../models/session";
import { useProxyStore } from "../../models/proxyStore";
import { useSessionStore } from "../../sessions/sessionStore";
import {
  BROWSER_SILENT_TEXT,
  BROWSER_TEST_URL,
  BROWSER_WAIT_SECONDS,
  capturedStatus,
  plainHttp,
  capturedTestRequests,
  curlFailureText,
  DEFAULT_CAPTURE_TARGET,
  NO_BROWSERS,
  readyStatus,
  TEST_REQUEST_URL,
  testCommand,
  WAITING_FOR_TRAFFIC,
} from "./onboardingLogic";
import type { Browsers, CaptureTarget, Channel } from "./onboardingLogic";
import {
  NOT_READY_STATUS,
  prepareCapture,
  PREPARATION_FAILED,
  PREPARING_STATUS,
  PREPARATION_NO_BACKEND,
  PREPARATION_TIMED_OUT,
  PREPARATION_TIMEOUT_MS,
  PROXY_START_FAILED,
} from "./preparation";
import type { SetupShared } from "./setupShared";

const COPY_RESET_MS = 1800;

export interface CaptureStepState {
  target: CaptureTarget;
  browsers: Browsers;
  channel: Channel;
  setChannel: (channel: Channel) => void;
  preparing: boolean;
  testing: boolean;
  copyLabel: string;
  // The command shown and copied.
  command: string;
  // The status line: the capture's count once a test row is in, else the last step's text.
  shownStatus: string;
  captured: SessionRow[];
  prepare: () => Promise<void>;
  browserTest: () => Promise<void>;
  terminalTest: () => Promise<void>;
  copy: () => Promise<void>;
  // Entering the step (after the first) and leaving it; `abandon` stops a
  // preparation under way without leaving.
  enter: (overHttp?: boolean) => Promise<void>;
  // The browser's test address, over plain HTTP after a root that could not be installed.
  browserUrl: string;
  leave: () => void;
  abandon: () => void;
}

// Whether the proxy is found off, asked after a failed test; unknown counts as on.
async function proxyFoundOff(): Promise<boolean> {
  try {
    const answer = await Promise.race([
      commands.getProxyRunning(),
      new Promise<null>((resolve) => setTimeout(() => resolve(null), 3000)),
    ]);
    return answer !== null && answer.status === "ok" && answer.data === false;
  } catch {
    return false;
  }
}

export function useCaptureStep(
  { alive, stepRef, step, setError, showError }: SetupShared,
  rootFile = "",
): CaptureStepState {
  const [status, setStatus] = useState("");
  const [target, setTarget] = useState<CaptureTarget>(DEFAULT_CAPTURE_TARGET);
  const [browsers, setBrowsers] = useState<Browsers>(NO_BROWSERS);
  const [channel, setChannel] = useState<Channel>("terminal");
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [preparing, setPreparing] = useState(false);
  const [testing, setTesting] = useState(false);
  const [copyLabel, setCopyLabel] = useState("复制命令");
  const [overHttp, setOverHttp] = useState(false);
  const testUrl = overHttp ? plainHttp(TEST_REQUEST_URL) : TEST_REQUEST_URL;
  const browserUrl = overHttp ? plainHttp(BROWSER_TEST_URL) : BROWSER_TEST_URL;

  // A preparation checks after each wait that it is still the current run
  // of a step still shown.
  const startedRef = useRef(startedAt);
  startedRef.current = startedAt;
  const preparationRun = useRef(0);
  useEffect(
    () => () => {
      preparationRun.current += 1;
    },
    [],
  );

  const sessions = useSessionStore((state) => state.sessions);
  const captured = useMemo(() => capturedTestRequests(sessions, startedAt), [sessions, startedAt]);
  const capturedCount = useRef(0);
  capturedCount.current = captured.length;
  const command = testCommand(target, testUrl, rootFile);

  // A browser that never sends its request (none can open without a display)
  // is given up on after a while, and the user pointed to the terminal.
  const browserWait = useRef<ReturnType<typeof setTimeout> | null>(null);
  const stopBrowserWait = () => {
    if (browserWait.current) clearTimeout(browserWait.current);
    browserWait.current = null;
  };
  useEffect(() => stopBrowserWait, []);
  const shownStatus = startedAt !== null && captured.length > 0 ? capturedStatus(captured.length) : status;

  const prepare = useCallback(async () => {
    const thisRun = ++preparationRun.current;
    const current = () => alive.current && stepRef.current === 2 && preparationRun.current === thisRun;
    setPreparing(true);
    setError("");
    if (startedRef.current === null) setStatus(PREPARING_STATUS);
    const proxy = useProxyStore.getState();
    // A backend that is gone answers nothing: the run gives up after a while.
    let giveUp: ReturnType<typeof setTimeout> | undefined;
    const timer = new Promise<"timed-out">((resolve) => {
      giveUp = setTimeout(() => resolve("timed-out"), PREPARATION_TIMEOUT_MS);
    });
    const outcome = await Promise.race([
      prepareCapture(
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
      ),
      timer,
    ]);
    clearTimeout(giveUp);
    if (outcome === "timed-out") {
      if (!current()) return;
      preparationRun.current += 1;
      setError(PREPARATION_TIMED_OUT);
      if (startedRef.current === null) setStatus(NOT_READY_STATUS);
      setPreparing(false);
      return;
    }
    if (outcome === null || !current()) return;
    if (outcome.ok) {
      setTarget(outcome.target);
      setBrowsers(outcome.browsers);
      if (startedRef.current === null) setStatus(readyStatus(outcome.detectionFailed, outcome.browsers));
    } else {
      const gone = connectionState().kind !== "connected";
      setError(outcome.proxyStartFailed ? PROXY_START_FAILED : gone ? PREPARATION_NO_BACKEND : PREPARATION_FAILED);
      if (startedRef.current === null) setStatus(NOT_READY_STATUS);
    }
    setPreparing(false);
  }, [alive, stepRef, setError]);

  // The channel follows what the browser check finds: a preferred browser
  // opens the Browser tab, none leaves the terminal.
  useEffect(() => {
    if (step === 2) setChannel(browsers.preferred ? "browser" : "terminal");
  }, [step, browsers.preferred]);

  // A capture already made stays: a later test adds to it.
  const startTest = () => {
    stopBrowserWait();
    const now = capturedCount.current > 0 && startedRef.current !== null ? startedRef.current : Date.now();
    startedRef.current = now;
    setStartedAt(now);
    setError("");
    setStatus(WAITING_FOR_TRAFFIC);
  };

  // The launchers log a call that failed on its way and answer it with an
  // error record: the record's text is only shown.
  const browserTest = async () => {
    const preferred = browsers.preferred;
    if (!preferred) {
      setChannel("terminal");
      setError("当前设备未检测到可用浏览器，请改用 Terminal 继续。");
      return;
    }
    startTest();
    setTesting(true);
    const launch = { port: target.port, host: target.host, url: browserUrl };
    const fallback = "启动浏览器失败，请改用 Terminal 继续。";
    const started = preferred === "edge" ? startEdgeWithProxy(launch) : startChromeWithProxy(launch);
    const result = await run(started, { fallback, log: false, report: showError });
    if (!alive.current) return;
    setTesting(false);
    if (result === undefined) return;
    if (!result.success) setError(errorText(result.error ?? result.message, fallback));
    else {
      setStatus(`已在 ${preferred === "edge" ? "Edge" : "Chrome"} 中打开测试请求，等待流量中…`);
      const before = capturedCount.current;
      browserWait.current = setTimeout(() => {
        browserWait.current = null;
        if (alive.current && capturedCount.current <= before) setError(BROWSER_SILENT_TEXT);
      }, BROWSER_WAIT_SECONDS * 1000);
    }
  };

  const terminalTest = async () => {
    startTest();
    setTesting(true);
    const request = runTestRequest({ host: target.host, port: target.port, url: testUrl });
    let failure: string | null = null;
    const result = await run(request, {
      fallback: "",
      log: false,
      report: (text) => {
        failure = text;
      },
    });
    if (result !== undefined && !result.success) failure = result.error ?? "";
    if (failure !== null) {
      const off = await proxyFoundOff();
      if (!alive.current) return;
      setTesting(false);
      showError(curlFailureText(failure, off));
      return;
    }
    if (!alive.current) return;
    setTesting(false);
    if (result === undefined) return;
    else setStatus("已主动执行测试请求，等待流量中…");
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
      await clipboard.writeText(command);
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

  const enter = async (plain = false) => {
    setOverHttp(plain);
    setStatus("");
    setChannel("terminal");
    await prepare();
  };

  const abandon = useCallback(() => {
    preparationRun.current += 1;
  }, []);

  const leave = () => {
    abandon();
    setPreparing(false);
  };

  return {
    target,
    browsers,
    channel,
    setChannel,
    preparing,
    testing,
    copyLabel,
    command,
    browserUrl,
    shownStatus,
    captured,
    prepare,
    browserTest,
    terminalTest,
    copy,
    enter,
    leave,
    abandon,
  };
}
