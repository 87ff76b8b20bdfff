import { describe, expect, test } from "vitest";

import {
  addHostToBypassStore,
  bypassFromWire,
  bypassPatternOf,
  bypassToWire,
  checkUpstreamPort,
  copyEnvironmentName,
  downstreamModeOf,
  downstreamPatternOf,
  nextEnvironmentName,
  normalizeBypassEntry,
  removeEnvironment,
  splitPatternList,
  upstreamConfigOf,
  upstreamFormFrom,
} from "./panelModel";

test.each([
  ["  HTTPS://API.Example.COM:8443/v1/x?y=1#z ", "api.example.com"],
  ["Example.com.", "example.com"],
  ["host.test:8080/path", "host.test"],
  ["[::1]:8080", "[::1]"],
  ["http://[::1]:9/x", "[::1]"],
  ["*.example.*", "*.example.*"],
  ["   ", ""],
])("bypass entry %j is kept as %j", (input, output) => {
  expect(normalizeBypassEntry(input)).toBe(output);
});

test.each([
  ["*.example.*", { WildcardSuffix: "*.example.*" }],
  ["api.*.test", { Wildcard: "api.*.test" }],
  ["*.example.com", { Wildcard: "*.example.com" }],
  ["example.com", { Exact: "example.com" }],
])("bypass pattern of %j", (text, pattern) => {
  expect(bypassPatternOf(text)).toEqual(pattern);
});

test.each([
  ["10.*.*.*", { Exact: "10.*.*.*" }],
  ["*.corp.test", { Wildcard: "*.corp.test" }],
  ["*.corp.*", { WildcardSuffix: "*.corp.*" }],
  ["a.test", { Exact: "a.test" }],
])("upstream-proxy list pattern of %j", (text, pattern) => {
  expect(downstreamPatternOf(text)).toEqual(pattern);
});

test("the bypass store goes to the wire with normalised entries, blanks dropped", () => {
  const store = bypassFromWire({
    mode: "Blacklist",
    blacklistGroups: [{ id: "g", name: "G", entries: [{ pattern: { Exact: "a.test" } }] }],
  });
  expect(store.blacklistGroups[0]).toEqual({
    id: "g",
    name: "G",
    enabled: true,
    system: false,
    entries: [{ value: "a.test", enabled: true }],
  });
  store.blacklistGroups[0]!.entries.push(
    { value: "https://B.test:1/x", enabled: false },
    { value: " ", enabled: true },
  );
  expect(bypassToWire(store).blacklistGroups?.[0]?.entries).toEqual([
    { pattern: { Exact: "a.test" }, enabled: true },
    { pattern: { Exact: "b.test" }, enabled: false },
  ]);
  expect(bypassFromWire({ mode: "Whatever" as never }).mode).toBe("disabled");
});

describe("adding a session's host to a bypass list", () => {
  test("a new custom group is made and the mode set", () => {
    const { store, existed } = addHostToBypassStore({ mode: "Disabled" }, "whitelist", "a.test");
    expect(existed).toBe(false);
    expect(store.mode).toBe("Whitelist");
    expect(store.whitelistGroups).toEqual([
      {
        id: "custom",
        name: "Custom",
        enabled: true,
        system: false,
        entries: [{ pattern: { Exact: "a.test" }, enabled: true }],
      },
    ]);
  });

  test("a host listed already (any case) is not added twice, but the mode switches", () => {
    const before = {
      mode: "Blacklist" as const,
      whitelistGroups: [{ id: "custom", name: "Custom", entries: [{ pattern: { Exact: "A.test" } }] }],
    };
    const { store, existed } = addHostToBypassStore(before, "whitelist", "a.test");
    expect(existed).toBe(true);
    expect(store.mode).toBe("Whitelist");
    expect(store.whitelistGroups?.[0]?.entries).toHaveLength(1);
  });
});

describe("upstream proxy form", () => {
  test.each([
    ["", "请输入外部代理端口"],
    ["0", "端口号需在 1 到 65535 之间"],
    ["70000", "端口号需在 1 到 65535 之间"],
    ["12a", "端口号需在 1 到 65535 之间"],
    ["1.5", "端口号需在 1 到 65535 之间"],
    ["65535", null],
  ])("port %j: %s", (text, result) => {
    expect(checkUpstreamPort(text)).toBe(result);
  });

  test("the form goes to the wire and back", () => {
    const form = { ...upstreamFormFrom(null), enabled: true, mode: "socks5" as const, port: "1080", username: "u" };
    const config = upstreamConfigOf(form);
    expect(config).toEqual({
      proxy_type: "Socks5",
      host: "127.0.0.1",
      port: 1080,
      auth: { username: "u", password: "" },
      tls_insecure: false,
      force_downstream_dns: false,
      enabled: true,
    });
    expect(upstreamFormFrom(config)).toEqual(form);
    expect(upstreamConfigOf({ ...form, username: "", port: "x" })).toMatchObject({ auth: null, port: 0 });
  });

  test("the list text splits at new lines and commas, without repeats", () => {
    expect(splitPatternList("a.test, B.test\n\nb.TEST,  ,*.c.test")).toEqual(["a.test", "B.test", "*.c.test"]);
    expect(downstreamModeOf("blacklist", ["10.*.*.*"])).toEqual({ Blacklist: [{ Exact: "10.*.*.*" }] });
    expect(downstreamModeOf("disabled", ["x"])).toBe("Disabled");
  });
});

describe("DNS environments", () => {
  const configs = (names: string[], def = "prod") => ({
    defaultEnvironment: def,
    environments: Object.fromEntries(names.map((n) => [n, { hosts: {} }])),
    globalHosts: {},
  });

  test("new names take the smallest free number; copies count from 2", () => {
    expect(nextEnvironmentName(configs(["prod", "env_2"]))).toBe("env_1");
    expect(nextEnvironmentName(configs(["env_1", "env_2"]))).toBe("env_3");
    expect(copyEnvironmentName(configs(["prod"]), "prod")).toBe("prod_copy");
    expect(copyEnvironmentName(configs(["prod", "prod_copy"]), "prod")).toBe("prod_copy2");
  });

  test("deleting the default makes the first remaining one the default", () => {
    expect(removeEnvironment(configs(["prod", "b", "c"]), "prod").defaultEnvironment).toBe("b");
    expect(removeEnvironment(configs(["prod", "b"]), "b").defaultEnvironment).toBe("prod");
  });
});
