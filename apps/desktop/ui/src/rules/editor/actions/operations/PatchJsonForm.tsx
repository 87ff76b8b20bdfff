// The JSON patches of either direction's body: values set, removed or renamed by path.
import { Button, Flex, IconButton, Select, Text } from "@radix-ui/themes";
import { Cross2Icon, PlusIcon } from "@radix-ui/react-icons";

import type { JsonPatchOperationConfig } from "../../../../platform/bindings";
import { CommitField } from "../../fields";
import type { OperationFormProps, OperationOf } from "./types";

// The proxy replaces what the path selects and never adds a member.
export const SET_NEVER_CREATES = "set 只改写已有的键或元素：路径指向的键不存在时不会新建，也不会报错。";

function patchValueText(value: unknown): string {
  return typeof value === "string" ? value : JSON.stringify(value);
}
type PatchValue = Extract<JsonPatchOperationConfig, { op: "set" }>["value"];
// A value that parses as JSON is that JSON, anything else the text itself.
function parsePatchValue(text: string): PatchValue {
  try {
    return JSON.parse(text) as PatchValue;
  } catch {
    return text;
  }
}

export function PatchJsonForm({
  op,
  onChange,
  readOnly,
}: OperationFormProps<OperationOf<"patch_json_request_body" | "patch_json_response_body">>) {
  const set = (index: number, next: JsonPatchOperationConfig) =>
    onChange({ ...op, operations: op.operations.map((o, i) => (i === index ? next : o)) });
  return (
    <Flex direction="column" gap="1">
      {op.operations.map((o, index) => {
        const path = o.op === "rename" ? o.from : o.path;
        return (
          <Flex key={index} direction="column" gap="1">
            <Flex gap="1" align="center">
              <Select.Root
                size="1"
                value={o.op}
                disabled={readOnly}
                onValueChange={(kind) => {
                  if (kind === "rename") set(index, { op: "rename", from: path, to: "$." });
                  else if (kind === "remove") set(index, { op: "remove", path });
                  else set(index, { op: "set", path, value: "" });
                }}
              >
                <Select.Trigger aria-label={`Patch ${index + 1}`} />
                <Select.Content>
                  <Select.Item value="set">set</Select.Item>
                  <Select.Item value="remove">remove</Select.Item>
                  <Select.Item value="rename">rename</Select.Item>
                </Select.Content>
              </Select.Root>
              {o.op === "rename" ? (
                <>
                  <CommitField
                    label={`From ${index + 1}`}
                    value={o.from}
                    disabled={readOnly}
                    onCommit={(from) => set(index, { ...o, from })}
                  />
                  <CommitField
                    label={`To ${index + 1}`}
                    value={o.to}
                    disabled={readOnly}
                    onCommit={(to) => set(index, { ...o, to })}
                  />
                </>
              ) : (
                <>
                  <CommitField
                    label={`JSON Path ${index + 1}`}
                    value={o.path}
                    disabled={readOnly}
                    onCommit={(p) => set(index, { ...o, path: p })}
                  />
                  {o.op === "set" && (
                    <CommitField
                      label={`Value ${index + 1}`}
                      value={patchValueText(o.value)}
                      disabled={readOnly}
                      onCommit={(t) => set(index, { ...o, value: parsePatchValue(t) })}
                    />
                  )}
                </>
              )}
              <IconButton
                size="1"
                variant="ghost"
                color="red"
                aria-label={`删除 Patch ${index + 1}`}
                disabled={readOnly}
                onClick={() => onChange({ ...op, operations: op.operations.filter((_, i) => i !== index) })}
              >
                <Cross2Icon />
              </IconButton>
            </Flex>
            {o.op === "set" && (
              <Text size="1" color="gray">
                {SET_NEVER_CREATES}
              </Text>
            )}
          </Flex>
        );
      })}
      <div>
        <Button
          size="1"
          variant="soft"
          disabled={readOnly}
          onClick={() => onChange({ ...op, operations: [...op.operations, { op: "set", path: "$.data", value: "" }] })}
        >
          <PlusIcon />
          添加 JSON Patch
        </Button>
      </div>
    </Flex>
  );
}
