// The DNS panel, saved through the rules store: the environment list
// (DnsEnvironmentList.tsx) beside the selected environment's editor
// (DnsHostsEditor.tsx), under a notice when the upstream proxy takes DNS over
// and the mappings do not apply.
import { Callout, Flex, Text } from "@radix-ui/themes";
import { InfoCircledIcon } from "@radix-ui/react-icons";
import { useEffect, useState } from "react";

import { commands, run } from "../../platform/commands";
import type { NormalizedDnsConfigs } from "../dnsConfigs";
import { notify, useRulesStore } from "../rulesStore";
import { DnsEnvironmentList } from "./DnsEnvironmentList";
import { DnsHostsEditor } from "./DnsHostsEditor";

// Saves through the store and says so only once the backend has it.
async function saveAndSay(next: NormalizedDnsConfigs, success: string): Promise<boolean> {
  const ok = await useRulesStore.getState().saveDnsConfigs(next);
  if (ok) notify.success(success);
  return ok;
}

// Host-to-address mappings per environment and for all of them.
export function DnsConfigPage() {
  const configs = useRulesStore((state) => state.dnsConfigs);
  const [selected, setSelected] = useState<string | null>(null);
  const [takeover, setTakeover] = useState(false);

  useEffect(() => {
    void useRulesStore.getState().loadDnsConfigs();
    // Without the configuration the notice stays hidden, and nothing is said.
    void run(commands.getConfig(), { fallback: "加载配置失败", report: "console", log: false }).then((config) => {
      if (config === undefined) return;
      const proxy = config.downstream_proxy;
      setTakeover(Boolean(proxy?.enabled && proxy.force_downstream_dns));
    });
  }, []);

  const names = Object.keys(configs.environments);
  const current =
    selected !== null && selected in configs.environments
      ? selected
      : configs.defaultEnvironment in configs.environments
        ? configs.defaultEnvironment
        : (names[0] ?? "prod");

  return (
    <Flex direction="column" gap="3" className="rules-panel" data-testid="dns-panel">
      <Flex direction="column">
        <Text size="4" weight="bold">
          DNS 配置
        </Text>
        <Text size="2" color="gray">
          管理 Hosts 映射和环境配置
        </Text>
      </Flex>
      {takeover && (
        <Callout.Root color="orange">
          <Callout.Icon>
            <InfoCircledIcon />
          </Callout.Icon>
          <Callout.Text>
            <strong>外部代理 DNS 接管已开启</strong> 当前 DNS 配置不会生效，域名解析将交由外部代理处理。
          </Callout.Text>
        </Callout.Root>
      )}
      <Flex gap="3" align="start">
        <DnsEnvironmentList configs={configs} current={current} onSelect={setSelected} save={saveAndSay} />
        <DnsHostsEditor configs={configs} current={current} save={saveAndSay} />
      </Flex>
    </Flex>
  );
}
