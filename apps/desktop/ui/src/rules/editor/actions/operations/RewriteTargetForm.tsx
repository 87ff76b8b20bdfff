// The request target rewrite: another method, or another path and query.
import { Flex, Select } from "@radix-ui/themes";

import { CommitField, Field } from "../../fields";
import type { OperationFormProps, OperationOf } from "./types";

const METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"];

export function RewriteTargetForm({
  op,
  onChange,
  readOnly,
}: OperationFormProps<OperationOf<"rewrite_request_target">>) {
  // The path travels as the operation's `url`: a path keeps the request's scheme and host.
  return (
    <Flex gap="2" align="start">
      <Field label="Method">
        <Select.Root
          size="1"
          value={op.method ?? "follow"}
          disabled={readOnly}
          onValueChange={(m) => {
            const next = { ...op };
            if (m === "follow") delete next.method;
            else next.method = m;
            onChange(next);
          }}
        >
          <Select.Trigger aria-label="Method" />
          <Select.Content>
            <Select.Item value="follow">Follow Request</Select.Item>
            {METHODS.map((m) => (
              <Select.Item key={m} value={m}>
                {m}
              </Select.Item>
            ))}
          </Select.Content>
        </Select.Root>
      </Field>
      <Field label="Path">
        <CommitField
          label="Path"
          value={op.url ?? ""}
          disabled={readOnly}
          placeholder="/new/path?x=1"
          onCommit={(url) => {
            const next = { ...op };
            if (url.trim() === "") delete next.url;
            else next.url = url.trim();
            onChange(next);
          }}
        />
      </Field>
    </Flex>
  );
}
