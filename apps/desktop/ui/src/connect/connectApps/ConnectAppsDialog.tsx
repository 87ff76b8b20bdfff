// The connect-apps dialog's content: the proxy's state and port, then the
// entries by category; a click runs an entry unless another one runs.
import { Badge, Card, Flex, Heading, Text } from "@radix-ui/themes";
import { useEffect, useState } from "react";

import { useProxyStore } from "../../models/proxyStore";
import { commands } from "../../platform/commands";
import { isNativeFront, osType } from "../../platform/shell";
import { CONNECT_APP_ICONS } from "./icons";
import { groupedOptions, offeredOptions } from "./options";
import type { ConnectAppOption } from "./options";
import { useConnectAppExecutor } from "./useConnectAppExecutor";
import "./connectApps.css";

function EntryCard({
  option,
  running,
  linux,
  trusted,
  onRun,
}: {
  option: ConnectAppOption;
  running: string | null;
  linux: boolean;
  trusted: boolean;
  onRun: (id: string) => void;
}) {
  const Icon = CONNECT_APP_ICONS[option.id];
  const busy = running === option.id;
  const blocked = running !== null || option.disabled === true;
  return (
    <Card asChild className="connect-card" data-testid="connect-app-card" data-id={option.id}>
      <button type="button" disabled={blocked} aria-busy={busy} onClick={() => !blocked && onRun(option.id)}>
        <Flex direction="column" gap="2">
          <Flex justify="between" align="center">
            <span className="connect-card-icon">
              <Icon width={20} height={20} />
            </span>
            <Badge variant={busy ? "solid" : "soft"} color={busy ? "amber" : undefined}>
              {busy ? "处理中..." : option.actionLabel}
            </Badge>
          </Flex>
          <Text size="3" weight="bold">
            {option.title}
          </Text>
          <Text size="2" color="gray" className="connect-card-description">
            {option.description}
          </Text>
          {linux && option.linuxNote && (
            <Text size="1" color="gray" className="connect-card-linux" data-testid="connect-linux-note">
              {(!trusted && option.linuxNoteUntrusted) || option.linuxNote}
            </Text>
          )}
          <Flex justify="between" align="center" gap="2">
            <Badge variant="outline" color="gray">
              {option.tag}
            </Badge>
            <Text size="1" color="gray">
              {option.showsInstructions ? "进入结构化说明" : "执行连接动作"}
            </Text>
          </Flex>
        </Flex>
      </button>
    </Card>
  );
}

export function ConnectAppsDialog() {
  const running = useProxyStore((state) => state.isProxyRunning);
  const port = useProxyStore((state) => state.proxyPort);
  const executor = useConnectAppExecutor();
  const linux = osType() === "linux";
  // What the cards promise about HTTPS follows the root's trust, read as the dialog opens.
  const [trusted, setTrusted] = useState(false);
  useEffect(() => {
    let alive = true;
    void commands.checkRootCaStatus(null).then((answer) => {
      if (alive && answer.status === "ok") setTrusted(answer.data.trusted);
    });
    return () => {
      alive = false;
    };
  }, []);
  return (
    <Flex direction="column" gap="4" className="connect-apps" data-testid="connect-apps">
      <Flex justify="between" align="start" gap="3">
        <Text size="2" color="gray">
          选择一种接入方式。Vantrel 会按场景帮你启动应用，或生成更清晰的代理配置步骤和可复制命令。
        </Text>
        <Flex direction="column" align="end" gap="1" style={{ flexShrink: 0 }}>
          <Badge color={running ? "green" : "gray"} variant="soft" data-testid="connect-proxy-state">
            {running ? "代理运行中" : "点击任一入口时自动启动代理"}
          </Badge>
          <Text size="1" color="gray" data-testid="connect-port">
            当前端口: {port}
          </Text>
        </Flex>
      </Flex>
      {groupedOptions(offeredOptions(isNativeFront())).map((group) => (
        <section key={group.id} className="connect-group" data-testid="connect-group" data-category={group.id}>
          <Flex align="baseline" gap="2" mb="2">
            <Heading size="3" as="h3">
              {group.label}
            </Heading>
            <Text size="1" color="gray">
              {group.hint}
            </Text>
            <Badge size="1" variant="soft" color="gray">
              {group.options.length}
            </Badge>
          </Flex>
          <div className="connect-grid">
            {group.options.map((option) => (
              <EntryCard
                key={option.id}
                option={option}
                running={executor.running}
                linux={linux}
                trusted={trusted}
                onRun={(id) => void executor.run(id)}
              />
            ))}
          </div>
        </section>
      ))}
    </Flex>
  );
}
