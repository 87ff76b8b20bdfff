import { describe, expect, test } from "vitest";

import type { NetworkInterface } from "../../platform/bindings";
import {
  addressNote,
  certificatePort,
  certificateUrl,
  chosenHost,
  choiceFromValue,
  choiceValue,
  initialChoice,
  lanAddresses,
} from "./rootCertLogic";

const nic = (ip: string, fields: Partial<NetworkInterface> = {}): NetworkInterface => ({
  name: "eth0",
  ip,
  ip_type: ip.includes(":") ? "IPv6" : "IPv4",
  is_loopback: false,
  is_link_local: false,
  ...fields,
});

describe("LAN addresses", () => {
  test("non-loopback IPv4 only, once each, in the system's order", () => {
    const list = [
      nic("127.0.0.1", { is_loopback: true, name: "lo" }),
      nic("192.168.1.20"),
      nic("fe80::1", { is_link_local: true }),
      nic("10.0.0.5", { name: "wlan0" }),
      nic("192.168.1.20", { name: "br0" }),
      nic("127.0.1.1"),
    ];
    expect(lanAddresses(list)).toEqual(["192.168.1.20", "10.0.0.5"]);
  });
});

describe("the address shown", () => {
  test.each([
    ["listening on loopback: local", "127.0.0.1", ["192.168.1.20"], { kind: "local" }],
    [
      "listening on all: the first LAN address",
      "0.0.0.0",
      ["192.168.1.20", "10.0.0.5"],
      { kind: "lan", ip: "192.168.1.20" },
    ],
    ["listening on all without a LAN: local", "0.0.0.0", [], { kind: "local" }],
  ])("opening %s", (_name, host, lan, expected) => {
    expect(initialChoice(host, lan)).toEqual(expected);
  });

  test.each([
    ["local", { kind: "local" } as const, ["192.168.1.20"], "127.0.0.1"],
    ["a listed LAN address", { kind: "lan", ip: "10.0.0.5" } as const, ["192.168.1.20", "10.0.0.5"], "10.0.0.5"],
    [
      "a LAN address that is gone: the first still there",
      { kind: "lan", ip: "10.9.9.9" } as const,
      ["192.168.1.20"],
      "192.168.1.20",
    ],
    ["a LAN address that is gone with no other", { kind: "lan", ip: "10.9.9.9" } as const, [], "0.0.0.0"],
  ])("%s", (_name, choice, lan, host) => {
    expect(chosenHost(choice, lan)).toBe(host);
  });

  test.each([
    [9123, 9123],
    [0, 8800],
    [null, 8800],
    [undefined, 8800],
    [70000, 8800],
  ])("port %s gives %i, never a fixed port beside the proxy's", (port, expected) => {
    expect(certificatePort(port)).toBe(expected);
    expect(certificateUrl("127.0.0.1", certificatePort(port))).toBe(`http://127.0.0.1:${expected}/ssl`);
  });

  test("choices survive the select's value text", () => {
    for (const choice of [{ kind: "local" } as const, { kind: "lan", ip: "10.0.0.5" } as const]) {
      expect(choiceFromValue(choiceValue(choice))).toEqual(choice);
    }
  });

  test.each([
    [{ kind: "local" } as const, "127.0.0.1", "当前未开启局域网监听（0.0.0.0），局域网地址仅展示不可用。"],
    [{ kind: "local" } as const, "0.0.0.0", "使用本地地址仅能在本机访问下载。"],
    [
      { kind: "lan", ip: "10.0.0.5" } as const,
      "0.0.0.0",
      "使用局域网地址可以让同一网络下的其他设备（如手机）扫码下载证书。",
    ],
  ])("note for %j listening on %s", (choice, host, note) => {
    expect(addressNote(choice, host)).toBe(note);
  });
});
