// The text replacement of either direction's body: what is found, by text or
// regular expression, and whether every match is replaced.
import { Flex, Switch } from "@radix-ui/themes";

import { FieldMessage } from "../../fieldRefusal";
import { CommitField, Field } from "../../fields";
import type { OperationFormProps, OperationOf } from "./types";

export function TextReplaceForm({
  op,
  onChange,
  readOnly,
  refusal,
}: OperationFormProps<OperationOf<"text_replace_request_body" | "text_replace_response_body">>) {
  return (
    <Flex direction="column" gap="2">
      <Flex gap="2">
        <Field label="Find">
          <CommitField
            label="Find"
            value={op.find}
            disabled={readOnly}
            onCommit={(find) => onChange({ ...op, find })}
          />
          <FieldMessage text={refusal ?? null} />
        </Field>
        <Field label="Replace">
          <CommitField
            label="Replace"
            value={op.replace}
            disabled={readOnly}
            onCommit={(replace) => onChange({ ...op, replace })}
          />
        </Field>
      </Flex>
      <Field label="Use Regex" hint="启用后按正则表达式匹配。">
        <Switch
          size="1"
          aria-label="Use Regex"
          checked={op.useRegex ?? false}
          disabled={readOnly}
          onCheckedChange={(useRegex) => onChange({ ...op, useRegex })}
        />
      </Field>
      <Field label="Replace All" hint="关闭后只替换第一个匹配项。">
        <Switch
          size="1"
          aria-label="Replace All"
          checked={op.replaceAll ?? true}
          disabled={readOnly}
          onCheckedChange={(replaceAll) => onChange({ ...op, replaceAll })}
        />
      </Field>
    </Flex>
  );
}
