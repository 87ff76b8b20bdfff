import { describe, expect, it } from "vitest";

import type { SessionRow } from "../../models/session";
import {
  abortReason,
  clientIpText,
  displaySize,
  domainText,
  formatDate,
  formatDuration,
  hostOf,
  methodColor,
  methodText,
  responseSize,
  rowTone,
  ruleActionLabel,
  ruleConditions,
  statusColor,
  targetAddr,
  urlText,
} from "./formats";

const row = (fields: Partial<SessionRow>): SessionRow => ({ id: "s1", ...fields });
const response = (fields: Partial<NonNullable<SessionRow["response"]>>): SessionRow["response"] => ({
  statusCode: 200,
  headers: {},
  setCookies: [],
  isStreaming: false,
  responseCancelled: false,
  bodyTruncated: false,
  ...fields,
});

describe("displaySize", () => {
  it.each([
    [0, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.50 KB"],
    [2048, "2 KB"],
    [1048576, "1 MB"],
    [1024 ** 4 * 3, "3 TB"],
    [1024 ** 5, "1024 TB"],
    [Number.NaN, "0 B"],
  ])("%d bytes -> %s", (bytes, text) => {
    expect(displaySize(bytes)).toBe(text);
  });
});

describe("formatDuration", () => {
  it.each([
    [0, "0ms"],
    [999, "999ms"],
    [1000, "1.00s"],
    [1234, "1.23s"],
    [61000, "61.00s"],
    [undefined, "-"],
    [Number.NaN, "-"],
  ])("%s -> %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe("formatDate", () => {
  const now = new Date(2025, 4, 20, 15, 0, 0);
  it.each([
    ["today", new Date(2025, 4, 20, 9, 5, 7).getTime(), "09:05:07"],
    ["yesterday", new Date(2025, 4, 19, 23, 59, 59).getTime(), "05-19 23:59:59"],
    ["last year, same day", new Date(2024, 4, 20, 1, 2, 3).getTime(), "05-20 01:02:03"],
    ["invalid", Number.NaN, "-"],
    ["out of range", 8.65e15, "-"],
    ["absent", undefined, "-"],
  ])("%s", (_name, time, text) => {
    expect(formatDate(time, now)).toBe(text);
  });
});

describe("colours", () => {
  it.each([
    [200, "green"],
    [204, "green"],
    [299, "green"],
    [301, "yellow"],
    [399, "yellow"],
    [404, "red"],
    [500, "red"],
    [101, "red"],
  ])("status %i is %s", (status, color) => {
    expect(statusColor(status)).toBe(color);
  });

  it.each([
    ["GET", "green"],
    ["post", "indigo"],
    ["PUT", "amber"],
    ["DELETE", "red"],
    ["PATCH", "violet"],
    ["HEAD", "pink"],
    ["OPTIONS", "gold"],
    ["CONNECT", "cyan"],
    ["PROPFIND", "gray"],
  ])("method %s is %s", (method, color) => {
    expect(methodColor(method)).toBe(color);
  });

  it("a CONNECT protocol shows CONNECT whatever the method", () => {
    expect(methodText(row({ method: "GET", protocol: "CONNECT" }))).toBe("CONNECT");
    expect(methodText(row({ method: "POST", protocol: "https" }))).toBe("POST");
  });
});

describe("urlText", () => {
  it.each([
    ["a plain row", row({ url: "http://a.test/x?y=1" }), "http://a.test/x?y=1"],
    [
      "the request's URL",
      row({ request: { method: "GET", url: "http://b.test/", headers: {}, bodyTruncated: false } }),
      "http://b.test/",
    ],
    ["no URL", row({}), "/"],
    [
      "a tunnel with an SNI",
      row({
        protocol: "CONNECT",
        url: "a.test:443",
        tls_info: { sni: "sni.test", handshake_duration_ms: 0, handshake_without_mitm_duration_ms: 0 },
      }),
      "https://sni.test",
    ],
    [
      "a tunnel with the live TLS record",
      row({
        protocol: "CONNECT",
        url: "x",
        tls: { sni: "live.test", handshake_duration_ms: 0, handshake_without_mitm_duration_ms: 0 },
      }),
      "https://live.test",
    ],
    ["a tunnel with its domain only", row({ protocol: "CONNECT", domain: "d.test" }), "https://d.test"],
    ["a tunnel with nothing", row({ protocol: "CONNECT", url: "q" }), "/"],
  ])("%s", (_name, session, text) => {
    expect(urlText(session)).toBe(text);
  });
});

describe("addresses", () => {
  it.each([
    ["1.2.3.4:80", "1.2.3.4"],
    ["[::1]:8080", "::1"],
    ["::1", "::1"],
    ["host.test", "host.test"],
  ])("host of %s", (address, host) => {
    expect(hostOf(address)).toBe(host);
  });

  it.each([
    [
      "the server address",
      row({ serverAddr: "10.0.0.1:443" }),
      { text: "10.0.0.1", viaUpstream: false, dnsOverride: false },
    ],
    ["the server IP", row({ server_ip: "10.0.0.2" }), { text: "10.0.0.2", viaUpstream: false, dnsOverride: false }],
    ["nothing", row({}), { text: "-", viaUpstream: false, dnsOverride: false }],
    [
      "an upstream proxy",
      row({ serverAddr: "10.0.0.1:443", downstreamProxyAddr: "proxy.test:3128" }),
      { text: "proxy.test:3128", viaUpstream: true, dnsOverride: false },
    ],
    [
      "an upstream proxy from the list",
      row({ downstream_proxy_ip: "10.9.9.9", downstream_proxy_port: "8080" }),
      { text: "10.9.9.9:8080", viaUpstream: true, dnsOverride: false },
    ],
    [
      "a rule's DNS answer",
      row({ serverAddr: "10.0.0.1:80", dns_source: "rule" }),
      { text: "10.0.0.1", viaUpstream: false, dnsOverride: true },
    ],
    [
      "the global DNS answer",
      row({ serverAddr: "10.0.0.1:80", dns: { domain: "a", ip: "10.0.0.1", duration_ms: 1, source: "global_config" } }),
      { text: "10.0.0.1", viaUpstream: false, dnsOverride: true },
    ],
  ])("target address from %s", (_name, session, target) => {
    expect(targetAddr(session)).toEqual(target);
  });

  it("client IP falls back to the connection's", () => {
    expect(clientIpText(row({ clientIp: "1.1.1.1" }))).toBe("1.1.1.1");
    expect(
      clientIpText(
        row({
          connection: {
            id: "c",
            clientIp: "2.2.2.2",
            proxy_protocol: "",
            state: "Active",
            createdAt: 0,
            closedAt: null,
            closeReason: null,
          },
        }),
      ),
    ).toBe("2.2.2.2");
    expect(clientIpText(row({}))).toBe("-");
  });

  it.each([
    [row({ domain: "a.test:8443" }), "a.test"],
    [row({ url: "http://u.test:81/x" }), "u.test"],
    [row({ url: "not a url" }), "-"],
    [row({}), "-"],
  ])("domain column %#", (session, text) => {
    expect(domainText(session)).toBe(text);
  });
});

describe("responseSize", () => {
  it.each([
    ["the body size", response({ bodySize: 1536, headers: { "content-length": "9" } }), 1536],
    ["the content-length header", response({ headers: { "Content-Length": "2048" } }), 2048],
    ["a bad header", response({ headers: { "content-length": "abc" } }), null],
    ["an empty header", response({ headers: { "content-length": "" } }), null],
    ["nothing", response({}), null],
    ["no response", null, null],
  ])("%s", (_name, detail, size) => {
    expect(responseSize(row({ response: detail }))).toBe(size);
  });
});

describe("rows and rules", () => {
  it.each([
    [
      "selected wins",
      row({
        response: response({ isStreaming: true }),
        matched_rules: [{ rule_id: "r", matched_conditions: [], action_type: "forward" }],
      }),
      true,
      "selected",
    ],
    [
      "streaming before DNS",
      row({ response: response({ isStreaming: true }), dns_source: "GlobalConfig" }),
      false,
      "streaming",
    ],
    [
      "global DNS before rules",
      row({
        dns_source: "GlobalConfig",
        matched_rules: [{ rule_id: "r", matched_conditions: [], action_type: "forward" }],
      }),
      false,
      "globalDns",
    ],
    [
      "rules",
      row({ matched_rules: [{ rule_id: "r", matched_conditions: [], action_type: "forward" }] }),
      false,
      "rules",
    ],
    ["plain", row({}), false, null],
  ])("tone: %s", (_name, session, selected, tone) => {
    expect(rowTone(session, selected)).toBe(tone);
  });

  it.each([
    ["forward", "转发"],
    ["quick_retry_breakpoint", "快速断点"],
    ["custom_thing", "custom_thing"],
    [null, "未知"],
  ])("action %s reads %s", (action, label) => {
    expect(ruleActionLabel(action)).toBe(label);
  });

  it("conditions", () => {
    expect(ruleConditions(["host", "path"])).toBe("条件: host, path");
    expect(ruleConditions([])).toBe("条件: 未记录");
  });

  it.each([
    ["BP_ABORT_REQUEST|用户中止", "用户中止"],
    ["BP_ABORT_RESPONSE", "BP_ABORT_RESPONSE"],
    ["BP_ABORT_REQUEST|", "断点手动中止"],
    ["BP_ABORT_REQUEST|a|b", "a|b"],
  ])("abort reason of %s", (text, reason) => {
    expect(abortReason(text)).toBe(reason);
  });
});
