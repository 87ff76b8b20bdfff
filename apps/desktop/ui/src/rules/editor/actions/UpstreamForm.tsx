// The upstream proxy form: the proxy's protocol, host and port, its Basic
// authentication and whether its certificate is checked.
import { Badge, Flex, SegmentedControl, Switch } from "@radix-ui/themes";

import type { ActionOf } from "../../model";
import { CommitField, Field } from "../fields";
import { clampPort } from "../model/actions";
import type { ActionFormProps } from "./shared";

export function UpstreamForm({ action, onChange, readOnly }: ActionFormProps<ActionOf<"select_upstream_proxy">>) {
  return (
    <Flex direction="column" gap="2">
      <Flex gap="1">
        <Badge>{`协议: ${action.proxyType}`}</Badge>
        <Badge>{`Host: ${action.host || "-"}`}</Badge>
        <Badge>{`Port: ${action.port}`}</Badge>
      </Flex>
      <Field label="代理协议">
        <SegmentedControl.Root
          size="1"
          value={action.proxyType}
          onValueChange={(t) => !readOnly && onChange({ ...action, proxyType: t as "Http" | "Https" | "Socks5" })}
        >
          <SegmentedControl.Item value="Http">HTTP</SegmentedControl.Item>
          <SegmentedControl.Item value="Https">HTTPS</SegmentedControl.Item>
          <SegmentedControl.Item value="Socks5">SOCKS5</SegmentedControl.Item>
        </SegmentedControl.Root>
      </Field>
      <Flex gap="2">
        <Field label="代理域名 / IP">
          <CommitField
            label="代理域名 / IP"
            value={action.host}
            disabled={readOnly}
            onCommit={(host) => onChange({ ...action, host: host.trim() })}
          />
        </Field>
        <Field label="端口">
          <CommitField
            label="端口"
            value={String(action.port)}
            disabled={readOnly}
            onCommit={(t) => onChange({ ...action, port: clampPort(t) })}
          />
        </Field>
      </Flex>
      <Field label="代理认证" hint="当上游代理需要 Basic 用户名密码时开启。">
        <Switch
          size="1"
          aria-label="代理认证"
          checked={Boolean(action.auth)}
          disabled={readOnly}
          onCheckedChange={(on) => {
            const next = { ...action };
            if (on) next.auth = { username: "", password: "" };
            else delete next.auth;
            onChange(next);
          }}
        />
      </Field>
      {action.auth && (
        <Flex gap="2">
          <Field label="用户名">
            <CommitField
              label="用户名"
              value={action.auth.username}
              disabled={readOnly}
              onCommit={(username) => onChange({ ...action, auth: { ...action.auth!, username } })}
            />
          </Field>
          <Field label="密码">
            <CommitField
              label="密码"
              type="password"
              value={action.auth.password}
              disabled={readOnly}
              onCommit={(password) => onChange({ ...action, auth: { ...action.auth!, password } })}
            />
          </Field>
        </Flex>
      )}
      <Field label="TLS 校验" hint="HTTPS 代理证书异常时可临时关闭严格校验，仅建议用于测试环境。">
        <Switch
          size="1"
          aria-label="TLS 校验"
          checked={action.tlsInsecure ?? false}
          disabled={readOnly || action.proxyType !== "Https"}
          onCheckedChange={(tlsInsecure) => onChange({ ...action, tlsInsecure })}
        />
      </Field>
    </Flex>
  );
}
