// The response status rewrite: the status code and the HTTP/1 status message.
import { Flex, Text } from "@radix-ui/themes";

import { reasonPhrase } from "../../../../models/httpSuggestions";
import { CommitField, Field } from "../../fields";
import { StatusSelect } from "../shared";
import type { OperationFormProps, OperationOf } from "./types";

export function RewriteStatusForm({
  op,
  onChange,
  readOnly,
}: OperationFormProps<OperationOf<"rewrite_response_status">>) {
  return (
    <Flex direction="column" gap="2">
      <Flex gap="2">
        <Field label="Status Code">
          <StatusSelect
            label="Status Code"
            min={100}
            value={op.statusCode}
            disabled={readOnly}
            onChange={(code) => {
              const reason = code !== null ? reasonPhrase(code) : undefined;
              onChange({ ...op, statusCode: code, ...(reason ? { statusMessage: reason } : {}) });
            }}
          />
        </Field>
        <Field label="Status Message">
          <CommitField
            label="Status Message"
            value={op.statusMessage ?? ""}
            disabled={readOnly}
            onCommit={(statusMessage) => onChange({ ...op, statusMessage })}
          />
        </Field>
      </Flex>
      <Text size="1" color="gray">
        状态消息仅在 HTTP/1 响应中生效，HTTP/2 只会使用状态码。
      </Text>
    </Flex>
  );
}
