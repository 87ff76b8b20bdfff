// The delay form of either stage: a fixed delay or a random one within a range.
import { Flex, SegmentedControl, Text } from "@radix-ui/themes";

import type { ActionOf } from "../../model";
import { CommitField, Field, numberOr } from "../fields";
import type { ActionFormProps } from "./shared";

export function DelayForm({
  action,
  onChange,
  readOnly,
}: ActionFormProps<ActionOf<"delay_request"> | ActionOf<"delay_response">>) {
  const word = action.type === "delay_request" ? "请求" : "响应";
  const range = typeof action.delayMs !== "number";
  const d = action.delayMs;
  return (
    <Flex direction="column" gap="2">
      <Text size="1" color="gray">
        {action.type === "delay_request"
          ? "命中规则后会先等待，再把请求发送到最终出口。"
          : "命中规则后会先等待，再把响应回传给客户端。"}
      </Text>
      <SegmentedControl.Root
        size="1"
        value={range ? "range" : "fixed"}
        onValueChange={(v) =>
          !readOnly && onChange({ ...action, delayMs: v === "range" ? { min: 100, max: 500 } : 500 })
        }
      >
        <SegmentedControl.Item value="fixed">固定延迟</SegmentedControl.Item>
        <SegmentedControl.Item value="range">随机范围</SegmentedControl.Item>
      </SegmentedControl.Root>
      {typeof d === "number" ? (
        <Field label={`${word}延迟时间 (ms)`}>
          <CommitField
            label={`${word}延迟时间 (ms)`}
            value={String(d)}
            disabled={readOnly}
            onCommit={(t) => onChange({ ...action, delayMs: Math.round(numberOr(t, 0)) })}
          />
        </Field>
      ) : (
        <Flex gap="2">
          <Field label={`最小 ${word}延迟 (ms)`}>
            <CommitField
              label={`最小 ${word}延迟 (ms)`}
              value={String(d.min)}
              disabled={readOnly}
              onCommit={(t) => onChange({ ...action, delayMs: { ...d, min: Math.round(numberOr(t, 0)) } })}
            />
          </Field>
          <Field label={`最大 ${word}延迟 (ms)`}>
            <CommitField
              label={`最大 ${word}延迟 (ms)`}
              value={String(d.max)}
              disabled={readOnly}
              onCommit={(t) => onChange({ ...action, delayMs: { ...d, max: Math.round(numberOr(t, 0)) } })}
            />
          </Field>
        </Flex>
      )}
    </Flex>
  );
}
