import { describe, expect, test } from "vitest";

import type { SessionRow } from "../../models/session";
import {
  BROWSER_TEST_URL,
  captureTarget,
  capturedStatus,
  capturedTestRequests,
  certificateLook,
  curlFailureText,
  rowDuration,
  TEST_REQUEST_URL,
  testCommand,
  withOnboardingSource,
} from "./onboardingLogic";

describe("capture target", () => {
  test.each([
    [
      "a wildcard listener is reached on loopback",
      { host: "0.0.0.0", port: 9000 },
      "127.0.0.1",
      8800,
      { host: "127.0.0.1", port: 9000 },
    ],
    ["an IPv6 wildcard too", { host: "::", port: 9001 }, "", 0, { host: "127.0.0.1", port: 9001 }],
    [
      "the configured host and port",
      { host: "127.0.0.2", port: 9100 },
      "127.0.0.1",
      8800,
      { host: "127.0.0.2", port: 9100 },
    ],
    ["no configuration: the interface's view", null, "127.0.0.3", 9200, { host: "127.0.0.3", port: 9200 }],
    [
      "a zero port falls back to the interface's",
      { host: "", port: 0 },
      "127.0.0.1",
      9300,
      { host: "127.0.0.1", port: 9300 },
    ],
    ["nothing usable: the defaults", { host: "", port: 0 }, "", 0, { host: "127.0.0.1", port: 8800 }],
  ])("%s", (_name, config, storeHost, storePort, expected) => {
    expect(captureTarget(config, storeHost, storePort)).toEqual(expected);
  });

  test.each([
    [
      "an https address names the root's file",
      "https://h.test/x?source=onboarding",
      "/home/a b/.vantrel/certs/root_ca.crt",
      'curl --cacert "/home/a b/.vantrel/certs/root_ca.crt" -x http://127.0.0.1:9000 "https://h.test/x?source=onboarding"',
    ],
    [
      "the default place when the backend did not say",
      "https://h.test/x?source=onboarding",
      "",
      'curl --cacert "$HOME/.vantrel/certs/root_ca.crt" -x http://127.0.0.1:9000 "https://h.test/x?source=onboarding"',
    ],
    [
      "a quote in the path stays the path's",
      "https://h.test/",
      '/x/"$y',
      'curl --cacert "/x/\\"\\$y" -x http://127.0.0.1:9000 "https://h.test/"',
    ],
    [
      "plain HTTP needs no root",
      "http://h.test/?source=onboarding",
      "/r.crt",
      'curl -x http://127.0.0.1:9000 "http://h.test/?source=onboarding"',
    ],
  ])("the test command: %s", (_name, url, root, expected) => {
    expect(testCommand(captureTarget({ host: "0.0.0.0", port: 9000 }, "", 0), url, root)).toBe(expected);
  });
});

describe("test addresses", () => {
  test("both carry the setup's mark", () => {
    for (const url of [TEST_REQUEST_URL, BROWSER_TEST_URL])
      expect(new URL(url).searchParams.get("source")).toBe("onboarding");
  });

  test.each([
    ["https://a.test/api/welcome", "https://a.test/api/welcome?source=onboarding"],
    ["https://a.test/?source=other&x=1", "https://a.test/?source=onboarding&x=1"],
    ["ftp://a.test/", null],
    ["not a url", null],
  ])("%s", (input, expected) => {
    expect(withOnboardingSource(input)).toBe(expected);
  });
});

describe("captured test requests", () => {
  const start = 1_000_000;
  const row = (id: string, fields: Partial<SessionRow>): SessionRow => ({
    id,
    method: "GET",
    protocol: "HTTPS",
    url: "https://kelvoran.vantrel.test/?source=onboarding",
    time: start + 10,
    ...fields,
  });

  test("only the setup's requests made since the test started, oldest first", () => {
    const rows = [
      row("later", { time: start + 50 }),
      row("tunnel", { method: "CONNECT", url: "kelvoran.vantrel.test:443" }),
      row("tunnel-protocol", { protocol: "connect" }),
      row("tunnel-message", { protocolMsg: "HTTP/1.1 Connect tunnel" }),
      row("tunnel-with-query", { method: "connect", url: "https://kelvoran.vantrel.test/?source=onboarding" }),
      row("before", { time: start - 1 }),
      row("other-source", { url: "https://kelvoran.vantrel.test/?source=elsewhere" }),
      row("no-query", { url: "https://kelvoran.vantrel.test/" }),
      row("bad-url", { url: "::" }),
      row("no-time", { time: undefined }),
      row("at-start", { time: start }),
      row("earlier", { time: start + 5 }),
    ];
    expect(capturedTestRequests(rows, start).map((r) => r.id)).toEqual(["at-start", "earlier", "later"]);
  });

  test("nothing counts before a test was started", () => {
    expect(capturedTestRequests([row("a", {})], null)).toEqual([]);
  });

  test.each([
    [0, "Waiting for traffic..."],
    [1, "已捕获 1 条请求，可以继续下一步。"],
    [3, "已捕获 3 条请求，可以继续下一步。"],
  ])("status with %i captured", (count, text) => {
    expect(capturedStatus(count)).toBe(text);
  });

  test.each([
    [undefined, "..."],
    [0, "..."],
    [12.6, "13ms"],
    [Number.NaN, "..."],
  ])("duration %s", (durationMs, text) => {
    expect(rowDuration(row("a", { durationMs }))).toBe(text);
  });
});

describe("terminal test failures", () => {
  test.each([
    ["", "执行测试请求失败，请复制命令手动运行。"],
    [null, "执行测试请求失败，请复制命令手动运行。"],
    ["未找到 curl", "当前系统无法直接执行 curl，请复制命令后在终端中运行。"],
    ["curl: command Not Found", "当前系统无法直接执行 curl，请复制命令后在终端中运行。"],
    ["'curl' is not recognized", "当前系统无法直接执行 curl，请复制命令后在终端中运行。"],
    ["Operation timed out after 15000 ms", "执行测试请求失败，请检查网络或代理状态后重试。"],
    ["请求超时（15s）: TIMEOUT", "执行测试请求失败，请检查网络或代理状态后重试。"],
    ["Could not resolve host", "执行测试请求失败，请检查网络或代理状态后重试。"],
    ["Failed to connect to 127.0.0.1 port 1", "执行测试请求失败，请检查网络或代理状态后重试。"],
    ["代理地址无效", "执行测试请求失败，请复制命令手动运行。"],
  ])("%s", (error, text) => {
    expect(curlFailureText(error)).toBe(text);
  });
});

test.each([
  [null, "missing", "根证书尚未安装"],
  [{ installed: false, trusted: false }, "missing", "根证书尚未安装"],
  [{ installed: true, trusted: false }, "installed", "根证书已安装，但系统尚未信任"],
  [{ installed: true, trusted: true }, "trusted", "根证书已信任，HTTPS 抓包已就绪"],
])("certificate %j", (status, tone, text) => {
  expect(certificateLook(status)).toEqual({ tone, text });
});
