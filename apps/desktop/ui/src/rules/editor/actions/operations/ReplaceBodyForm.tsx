// The body replacement of either direction: JSON, raw text or form fields,
// with the Content-Type sent along.
import { Flex, SegmentedControl } from "@radix-ui/themes";

import { Field, PairList, SuggestField } from "../../fields";
import { JsonContentEditor } from "../../JsonContentEditor";
import { MIME_OPTIONS } from "../shared";
import type { OperationFormProps, OperationOf } from "./types";

export function ReplaceBodyForm({
  op,
  onChange,
  readOnly,
}: OperationFormProps<OperationOf<"replace_request_body" | "replace_response_body">>) {
  return (
    <Flex direction="column" gap="2">
      <SegmentedControl.Root
        size="1"
        value={op.bodyType}
        onValueChange={(bodyType) => {
          if (readOnly) return;
          if (bodyType === "json") onChange({ ...op, bodyType, contentType: "application/json" });
          else if (bodyType === "x-www-form-urlencoded")
            onChange({
              ...op,
              bodyType,
              contentType: "application/x-www-form-urlencoded",
              formEntries: op.formEntries ?? [],
            });
          else onChange({ ...op, bodyType: "raw" });
        }}
      >
        <SegmentedControl.Item value="json">JSON</SegmentedControl.Item>
        <SegmentedControl.Item value="raw">Raw</SegmentedControl.Item>
        <SegmentedControl.Item value="x-www-form-urlencoded">x-www-form-urlencoded</SegmentedControl.Item>
      </SegmentedControl.Root>
      {op.bodyType === "x-www-form-urlencoded" ? (
        <PairList
          pairs={op.formEntries ?? []}
          onChange={(formEntries) =>
            onChange({
              ...op,
              formEntries,
              content: formEntries.map((e) => `${encodeURIComponent(e.key)}=${encodeURIComponent(e.value)}`).join("&"),
            })
          }
          keyLabel="Key"
          valueLabel="Value"
          addLabel="添加一行"
          newKey={() => ""}
          disabled={readOnly}
        />
      ) : op.bodyType === "json" ? (
        <JsonContentEditor
          label="Body"
          value={op.content}
          readOnly={readOnly}
          onCommit={(content) => onChange({ ...op, content })}
        />
      ) : (
        <textarea
          aria-label="Body"
          className="raw-body"
          defaultValue={op.content}
          disabled={readOnly}
          onBlur={(e) => e.target.value !== op.content && onChange({ ...op, content: e.target.value })}
        />
      )}
      <Field label="Content-Type">
        <SuggestField
          label="Content-Type"
          value={op.contentType ?? ""}
          disabled={readOnly}
          options={MIME_OPTIONS}
          emptyText="未找到匹配的 MIME 类型"
          onCommit={(contentType) => onChange({ ...op, contentType })}
        />
      </Field>
    </Flex>
  );
}
