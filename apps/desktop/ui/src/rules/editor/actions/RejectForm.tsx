// The Reject form: a response with a 4xx/5xx status and reason, or a network error.
import { Flex, SegmentedControl, Text } from "@radix-ui/themes";

import { reasonPhrase } from "../../../models/httpSuggestions";
import type { ActionOf } from "../../model";
import { CommitField, Field } from "../fields";
import { StatusSelect } from "./shared";
import type { ActionFormProps } from "./shared";

export function RejectForm({ action, onChange, readOnly }: ActionFormProps<ActionOf<"reject">>) {
  const mode = action.mode ?? "response";
  return (
    <Flex direction="column" gap="2">
      <Field label="拒绝方式">
        <SegmentedControl.Root
          size="1"
          value={mode}
          onValueChange={(m) => !readOnly && onChange({ ...action, mode: m as "response" | "network_error" })}
        >
          <SegmentedControl.Item value="response">Reject Response</SegmentedControl.Item>
          <SegmentedControl.Item value="network_error">Network Error</SegmentedControl.Item>
        </SegmentedControl.Root>
      </Field>
      {mode === "response" ? (
        <Flex gap="2">
          <Field label="状态码">
            <StatusSelect
              label="状态码"
              min={400}
              value={action.status}
              disabled={readOnly}
              onChange={(code) => {
                if (code === null) onChange({ ...action, status: 403 });
                else {
                  const reason = reasonPhrase(code);
                  onChange({ ...action, status: code, ...(reason ? { reason } : {}) });
                }
              }}
            />
          </Field>
          <Field label="拒绝原因">
            <CommitField
              label="拒绝原因"
              value={action.reason ?? ""}
              disabled={readOnly}
              onCommit={(reason) => {
                const next = { ...action };
                if (reason.trim() === "") delete next.reason;
                else next.reason = reason;
                onChange(next);
              }}
            />
          </Field>
        </Flex>
      ) : (
        <Text size="1" color="gray">
          当前会直接触发网络错误，不返回 HTTP 状态码，也不会附带拒绝原因。
        </Text>
      )}
    </Flex>
  );
}
