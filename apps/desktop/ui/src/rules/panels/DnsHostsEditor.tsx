// The DNS panel's editor of the selected environment: its mappings with the
// button that adds one, and beside them the global mappings every
// environment shares. Every change is saved at once; a new mapping once it
// has its address.
import { Badge, Button, Card, Flex, Text } from "@radix-ui/themes";
import { PlusIcon } from "@radix-ui/react-icons";
import { useRef } from "react";

import type { NormalizedDnsConfigs } from "../dnsConfigs";
import { HostTable } from "./DnsHostTable";
import type { HostTableHandle, Hosts } from "./DnsHostTable";

export function DnsHostsEditor({
  configs,
  current,
  save,
}: {
  configs: NormalizedDnsConfigs;
  current: string;
  save: (next: NormalizedDnsConfigs, success: string) => Promise<boolean>;
}) {
  const hosts = configs.environments[current]?.hosts ?? {};
  const envTable = useRef<HostTableHandle>(null);
  const globalTable = useRef<HostTableHandle>(null);
  const setEnvHosts = (next: Hosts, success: string) =>
    save(
      { ...configs, environments: { ...configs.environments, [current]: { hosts: next } } },
      success === "__delete__" ? "已删除 Host" : success,
    );
  const setGlobalHosts = (next: Hosts, success: string) =>
    save({ ...configs, globalHosts: next }, success === "__delete__" ? "已删除全局 Host" : success);

  return (
    <Flex direction="column" gap="3" style={{ flex: 1, minWidth: 0 }}>
      <Card>
        <Flex justify="between" align="center" mb="2">
          <Flex align="center" gap="2">
            <Text size="2" weight="medium">
              {current}
            </Text>
            {current === configs.defaultEnvironment && <Badge size="1">当前环境</Badge>}
            <Text size="1" color="gray">{`${Object.keys(hosts).length} 条 Host`}</Text>
          </Flex>
          <Button size="1" variant="soft" onClick={() => envTable.current?.add("new-domain-")}>
            <PlusIcon />
            添加 Host
          </Button>
        </Flex>
        <HostTable
          key={current}
          hosts={hosts}
          added="已添加新 Host"
          handle={envTable}
          onChange={setEnvHosts}
          empty={
            <Flex direction="column" align="center" p="3">
              <Text size="2">暂无 Host 配置</Text>
              <Text size="1" color="gray">
                支持精确域名和通配符（如 *.example.com）
              </Text>
            </Flex>
          }
        />
      </Card>
      <Card>
        <Flex justify="between" align="center" mb="2">
          <Flex direction="column">
            <Text size="2" weight="medium">
              全局 Hosts
            </Text>
            <Text size="1" color="gray">
              在所有环境中生效，优先级低于环境配置
            </Text>
          </Flex>
          <Flex align="center" gap="2">
            <Text size="1" color="gray">{`${Object.keys(configs.globalHosts).length} 条 Host`}</Text>
            <Button size="1" variant="soft" onClick={() => globalTable.current?.add("global-")}>
              <PlusIcon />
              添加 Host
            </Button>
          </Flex>
        </Flex>
        <HostTable
          hosts={configs.globalHosts}
          added="已添加全局 Host"
          handle={globalTable}
          onChange={setGlobalHosts}
          empty={
            <Flex justify="center" p="3">
              <Text size="2">暂无全局 Host 配置</Text>
            </Flex>
          }
        />
      </Card>
    </Flex>
  );
}
