import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { afterAll, describe, expect, test } from "vitest";

import { eventually, Vantrel } from "./harness";
import { answer, openRules, origin, page, rules, toast, useRulesListHarness, vantrel } from "./rules-list-harness";
import type { WireRule } from "./rules-list-harness";
import { curlThrough } from "./traffic";

// The rule settings' export and import, checked against what the backend
// stores and what the proxy then does.
useRulesListHarness();

let fresh: Vantrel | null = null;
afterAll(async () => {
  await fresh?.dispose();
});

describe("rule settings: export and import", () => {
  const seeded = {
    rules: [
      answer("ans", "seeded"),
      {
        id: "remote",
        description: "remote",
        enabled: false,
        match: { domain: { type: "wildcard", value: "*.remote.test" } },
        actions: [
          { type: "dns_resolve", mode: "custom", ip: "127.0.0.1" },
          { type: "delay_request", delayMs: 5 },
        ],
      },
      {
        id: "service",
        description: "to a service",
        enabled: true,
        match: { domains: [{ type: "exact", value: "svc.test" }] },
        actions: [{ type: "forward", subType: "service", target: "http://127.0.0.1:9" }],
      },
    ],
    dns: {
      defaultEnvironment: "dev",
      environments: { dev: { hosts: { "a.dev.test": { ip: "127.0.0.1", enabled: true } } } },
      globalHosts: { "g.test": { ip: "127.0.0.2", enabled: false } },
    },
    limits: { requestSpeed: { max: 100, burst: 200 }, responseSpeed: null },
  };

  test("an exported proxy_rules.json imported into a fresh profile gives the same rules", async () => {
    await vantrel.ok("update_forward_rules_config", { rules: seeded.rules });
    await vantrel.ok("update_rule_dns_configs", { configs: seeded.dns });
    await vantrel.ok("update_rule_rate_limits", { rateLimits: seeded.limits });
    await vantrel.ok("update_rule_settings", { settings: { enableLogging: false } });

    await openRules(vantrel, "设置");
    // The built-in rule and our three.
    await page.getByText('"rules_count": 4').waitFor();
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.getByRole("button", { name: "导出配置" }).click(),
    ]);
    expect(download.suggestedFilename()).toBe("proxy_rules.json");
    const file = join(vantrel.home, "proxy_rules.json");
    await download.saveAs(file);
    await toast("配置已导出").waitFor();
    const exported = JSON.parse(readFileSync(file, "utf8")) as {
      version: string;
      rules: { actions: { type: string }[] }[];
    };
    expect(exported.version).toBe("1.0");
    expect(exported.rules.map((r) => r.actions.map((a) => a.type))).toEqual([
      ["forward"],
      ["forward"],
      ["dns_resolve", "delay_request"],
      ["map_remote"],
    ]);
    await page.close();

    fresh = await Vantrel.start();
    await openRules(fresh, "设置");
    await page.getByText('"rules_count": 1').waitFor();
    await page.getByTestId("rules-import-file").setInputFiles(file);
    await toast("配置已导入").waitFor();
    await page.getByText("已导入 4 条规则").waitFor();

    // Equal as the interface keeps them: a lone `domain` is saved back as
    // `domains`, and the resolve action comes first.
    const normalise = (list: WireRule[]) =>
      list.map((r) => {
        const match = { ...(r.match ?? {}) } as { domain?: unknown; domains?: unknown[] | null };
        if (!match.domains?.length && match.domain) match.domains = [match.domain];
        match.domain = null;
        // Defaults the interface writes out: enabled actions, and a service
        // forward's redirects, time-out and protocol.
        const actions = (r.actions ?? []).map((a) => {
          const out: Record<string, unknown> = { ...a, enabled: a.enabled ?? true };
          if (a.subType === "service")
            Object.assign(out, {
              followRedirects: a.followRedirects ?? true,
              timeoutMs: a.timeoutMs ?? 10000,
              protocol: a.protocol ?? "follow",
            });
          return out;
        });
        return { ...r, match, actions: actions.sort((a, b) => String(a.type).localeCompare(String(b.type))) };
      });
    expect(normalise(await rules(fresh))).toEqual(normalise(await rules(vantrel)));
    expect(await fresh.ok("get_rule_dns_configs")).toEqual(await vantrel.ok("get_rule_dns_configs"));
    expect(await fresh.ok("get_rule_rate_limits")).toEqual(await vantrel.ok("get_rule_rate_limits"));
    expect(await fresh.ok("get_rule_settings")).toEqual({ enableLogging: false });
  });

  test.each([
    ["not JSON", "{ this is not json", "配置文件解析失败"],
    ["another shape", JSON.stringify({ rules: { a: 1 } }), "无效的配置文件格式"],
    ["a rule of another shape", JSON.stringify({ version: "1.0", rules: [{ name: "no id" }] }), "无效的配置文件格式"],
    [
      "10,000 rules",
      JSON.stringify({ version: "1.0", rules: Array.from({ length: 10000 }, (_, i) => answer(`bulk-${i}`, "x")) }),
      "规则过多",
    ],
  ])("an import file of %s is refused and the stored rules stay as they were", async (_name, text, message) => {
    const before = await rules();
    const dnsBefore = await vantrel.ok("get_rule_dns_configs");
    const file = join(vantrel.home, "bad.json");
    writeFileSync(file, text);
    await openRules(vantrel, "设置");
    await page.getByTestId("rules-import-file").setInputFiles(file);
    const shown = toast("导入失败");
    await shown.waitFor();
    expect(await shown.textContent()).toContain(message);
    expect(await rules()).toEqual(before);
    expect(await vantrel.ok("get_rule_dns_configs")).toEqual(dnsBefore);
  });

  test("an import of a rule the editor could never save names the rule and why, and changes nothing", async () => {
    await vantrel.ok("update_forward_rules_config", { rules: [answer("kept", "kept")] });
    const before = await rules();
    const file = join(vantrel.home, "odd-id.json");
    writeFileSync(
      file,
      JSON.stringify({
        version: "1.0",
        rules: [answer("fine", "fine"), { ...answer("x", "odd"), id: "Has Space <b>X</b>" }],
      }),
    );
    await openRules(vantrel, "设置");
    await page.getByTestId("rules-import-file").setInputFiles(file);
    const shown = toast("导入失败");
    await shown.waitFor();
    const text = await shown.textContent();
    expect(text).toContain("第 2 条规则");
    expect(text).toContain("Has Space <b>X</b>");
    expect(text).toContain("规则 ID 仅支持小写字母、数字、点、下划线和中划线");
    // The id stays text.
    expect(await shown.locator("b").count()).toBe(0);
    expect(await rules()).toEqual(before);
    expect((await curlThrough(vantrel.proxyPort, origin.url("/api"))).body).toBe("kept");
  });

  test("an import the backend refuses half-way puts back the rules and DNS settings it had changed", async () => {
    const before = await rules();
    const dnsBefore = await vantrel.ok("get_rule_dns_configs");
    const limitsBefore = await vantrel.ok("get_rule_rate_limits");
    expect(before.length).toBeGreaterThan(0);
    const file = join(vantrel.home, "half.json");
    // Rules and DNS settings are fine; the rate limits are not, and are sent third.
    writeFileSync(
      file,
      JSON.stringify({
        version: "1.0",
        rules: [answer("intruder", "intruder")],
        dnsConfigs: { defaultEnvironment: "other", environments: { other: { hosts: {} } }, globalHosts: {} },
        rateLimits: { requestSpeed: "fast" },
        settings: { enableLogging: true },
      }),
    );
    await openRules(vantrel, "设置", [/导入配置失败/]);
    await page.getByTestId("rules-import-file").setInputFiles(file);
    await page.locator("[data-sonner-toast][data-type='error']").first().waitFor();
    await eventually(
      async () => JSON.stringify(await rules()) === JSON.stringify(before),
      "the previous rules back in the backend",
    );
    expect(await vantrel.ok("get_rule_dns_configs")).toEqual(dnsBefore);
    expect(await vantrel.ok("get_rule_rate_limits")).toEqual(limitsBefore);
    expect((await curlThrough(vantrel.proxyPort, origin.url("/api"))).body).not.toBe("intruder");
    expect(await page.getByText('"intruder"').count()).toBe(0);
  });
});
