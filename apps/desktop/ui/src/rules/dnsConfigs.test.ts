import { expect, test } from "vitest";

import { normalizeDnsConfigs } from "./dnsConfigs";

test("DNS configurations are normalised", () => {
  expect(
    normalizeDnsConfigs({
      defaultEnvironment: "  ",
      environments: { dev: { hosts: { "a.test": "1.1.1.1", "b.test": { ip: "2.2.2.2", enabled: false } }, extra: 1 } },
      globalHosts: { "c.test": {} },
    }),
  ).toEqual({
    defaultEnvironment: "prod",
    environments: {
      dev: { hosts: { "a.test": { ip: "1.1.1.1", enabled: true }, "b.test": { ip: "2.2.2.2", enabled: false } } },
    },
    globalHosts: { "c.test": { ip: "", enabled: true } },
  });
  expect(normalizeDnsConfigs(null)).toEqual({ defaultEnvironment: "prod", environments: {}, globalHosts: {} });
});
