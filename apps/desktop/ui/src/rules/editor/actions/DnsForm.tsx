// The DNS form: the default resolution order, or one IP the host resolves to.
import { Flex, SegmentedControl } from "@radix-ui/themes";

import type { ActionOf } from "../../model";
import { CommitField, Field } from "../fields";
import type { ActionFormProps } from "./shared";

export function DnsForm({ action, onChange, readOnly }: ActionFormProps<ActionOf<"dns_resolve">>) {
  const custom = action.mode === "custom";
  return (
    <Flex direction="column" gap="2">
      <Field
        label="DNS 解析阶段"
        hint={
          custom
            ? "命中规则后，对当前请求实际目标 host 生效，仅填写要解析到的 IP"
            : "不改写结果，仅提示优先级：环境 DNS > 全局 DNS > 系统 DNS"
        }
      >
        <SegmentedControl.Root
          size="1"
          value={custom ? "custom" : "default"}
          onValueChange={(m) => {
            if (readOnly) return;
            if (m === "custom") onChange({ ...action, mode: "custom" });
            else {
              const next = { ...action, mode: "default" as const };
              delete next.ip;
              onChange(next);
            }
          }}
        >
          <SegmentedControl.Item value="default">默认</SegmentedControl.Item>
          <SegmentedControl.Item value="custom">自定义 DNS</SegmentedControl.Item>
        </SegmentedControl.Root>
      </Field>
      {custom && (
        <Field label="IP" hint="命中规则后优先使用该 IP，优先级高于环境 DNS、全局 DNS 和系统 DNS。">
          <CommitField
            label="IP"
            value={action.ip ?? ""}
            disabled={readOnly}
            placeholder="127.0.0.1"
            onCommit={(ip) => onChange({ ...action, ip: ip.trim() })}
          />
        </Field>
      )}
    </Flex>
  );
}
