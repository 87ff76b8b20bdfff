// The upstream proxy panel's editor of its one server: the switch, the kind
// (HTTP or SOCKS5), host and port, each saved when the cursor leaves it, the
// optional account saved as a pair once the cursor leaves both of its fields,
// and the switch that hands DNS to the proxy.
import { Card, Flex, Switch, Tabs, Text, TextField } from "@radix-ui/themes";
import type { FocusEvent } from "react";
import { useRef, useState } from "react";

import { notify } from "../rulesStore";
import { checkUpstreamPort } from "./panelModel";
import type { UpstreamForm } from "./panelModel";
import type { UpstreamFormState } from "./useUpstreamForm";

export function UpstreamServerEditor({ upstream }: { upstream: UpstreamFormState }) {
  const { form, setForm, busy, loaded, save } = upstream;
  const enabled = form.enabled;
  // The port being saved: its field's blur after Enter does not send it again.
  const sendingPort = useRef<string | null>(null);
  const [halfAccount, setHalfAccount] = useState(false);

  const savePort = () => {
    const port = form.port.trim();
    if (port === loaded().port || port === sendingPort.current) return;
    const refusal = checkUpstreamPort(form.port);
    if (refusal !== null) {
      notify.error(refusal);
      return;
    }
    sendingPort.current = port;
    void save({ ...form, port }, "fields", "外部代理端口已更新").finally(() => {
      sendingPort.current = null;
    });
  };
  const saveHost = () => {
    const host = form.host.trim();
    if (host === loaded().host) return;
    void save({ ...form, host }, "fields", null);
  };
  // The account goes as a pair: both filled, or both cleared.
  const saveAccount = () => {
    const { username, password } = form;
    const half = (username === "") !== (password === "");
    setHalfAccount(half);
    if (half) return;
    const last = loaded();
    if (username === last.username && password === last.password) return;
    void save(form, "account", null);
  };
  const leaveAccount = (event: FocusEvent<HTMLElement>) => {
    if (event.relatedTarget instanceof Node && event.currentTarget.contains(event.relatedTarget)) return;
    saveAccount();
  };
  const editAccount = (change: Partial<Pick<typeof form, "username" | "password">>) => {
    const next = { ...form, ...change };
    setForm(next);
    if (halfAccount && (next.username === "") === (next.password === "")) setHalfAccount(false);
  };

  return (
    <>
      <Card>
        <Flex justify="between" align="center">
          <Flex direction="column">
            <Text size="3" weight="bold">
              设置外部代理
            </Text>
            <Text size="1" color="gray">
              Vantrel 的请求将通过此代理转发
            </Text>
          </Flex>
          <Switch
            checked={enabled}
            disabled={busy === "switch"}
            aria-label="启用外部代理"
            onCheckedChange={(on) =>
              void save({ ...form, enabled: on }, "switch", on ? "已开启外部代理" : "已关闭外部代理")
            }
          />
        </Flex>
        {enabled && (
          <Flex direction="column" gap="2" mt="3">
            <Tabs.Root
              value={form.mode}
              onValueChange={(value) => void save({ ...form, mode: value as UpstreamForm["mode"] }, "fields", null)}
            >
              <Tabs.List>
                <Tabs.Trigger value="http" disabled={busy === "fields"}>
                  HTTP
                </Tabs.Trigger>
                <Tabs.Trigger value="socks5" disabled={busy === "fields"}>
                  SOCKS5
                </Tabs.Trigger>
              </Tabs.List>
            </Tabs.Root>
            <Flex gap="2">
              <label style={{ flex: 2 }}>
                <Text size="1">代理主机</Text>
                <TextField.Root
                  placeholder="127.0.0.1"
                  value={form.host}
                  disabled={busy === "fields"}
                  onChange={(event) => setForm({ ...form, host: event.target.value })}
                  onBlur={saveHost}
                />
              </label>
              <label style={{ flex: 1 }}>
                <Text size="1">端口</Text>
                <TextField.Root
                  placeholder="7890"
                  value={form.port}
                  inputMode="numeric"
                  disabled={busy === "fields"}
                  onChange={(event) => setForm({ ...form, port: event.target.value })}
                  onBlur={savePort}
                  onKeyDown={(event) => event.key === "Enter" && event.currentTarget.blur()}
                />
              </label>
            </Flex>
            <Flex direction="column" gap="1" onBlur={leaveAccount}>
              <Flex gap="2">
                <label style={{ flex: 1 }}>
                  <Text size="1">用户名（可选）</Text>
                  <TextField.Root
                    value={form.username}
                    disabled={busy === "account"}
                    onChange={(event) => editAccount({ username: event.target.value })}
                    onKeyDown={(event) => event.key === "Enter" && saveAccount()}
                  />
                </label>
                <label style={{ flex: 1 }}>
                  <Text size="1">密码（可选）</Text>
                  <TextField.Root
                    type="password"
                    value={form.password}
                    disabled={busy === "account"}
                    onChange={(event) => editAccount({ password: event.target.value })}
                    onKeyDown={(event) => event.key === "Enter" && saveAccount()}
                  />
                </label>
              </Flex>
              {halfAccount && (
                <Text size="1" color="red" role="alert">
                  用户名和密码需同时填写，填好后离开输入框即保存
                </Text>
              )}
            </Flex>
          </Flex>
        )}
      </Card>

      <Card className={enabled ? undefined : "rules-dimmed"}>
        <Flex justify="between" align="center">
          <Flex direction="column">
            <Text size="2" weight="medium">
              强制使用外部代理接管 DNS 解析
            </Text>
            <Text size="1" color="gray">
              开启后将跳过本地 DNS 解析与 DNS 配置命中规则，全部交给外部代理处理。
            </Text>
          </Flex>
          <Switch
            checked={form.forceDownstreamDns}
            disabled={busy === "dns" || !enabled}
            aria-label="强制使用外部代理接管 DNS 解析"
            onCheckedChange={(on) =>
              void save(
                { ...form, forceDownstreamDns: on },
                "dns",
                on ? "已启用外部代理 DNS 接管" : "已关闭外部代理 DNS 接管",
              )
            }
          />
        </Flex>
      </Card>
    </>
  );
}
