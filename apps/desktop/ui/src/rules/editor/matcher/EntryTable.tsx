// The query or header conditions of a match: one row per name, matched
// exactly, by regular expression or by being there.
import { Button, Flex, IconButton, Select, Text } from "@radix-ui/themes";
import { Cross2Icon, PlusIcon } from "@radix-ui/react-icons";

import type { StringMatcherConfig, StringMatcherTypeConfig } from "../../../platform/bindings";
import { CommitField } from "../fields";

export function EntryTable({
  entries,
  onChange,
  kind,
  readOnly,
}: {
  entries: Record<string, StringMatcherConfig>;
  onChange: (next: Record<string, StringMatcherConfig> | null) => void;
  kind: "query" | "headers";
  readOnly: boolean;
}) {
  const list = Object.entries(entries);
  const put = (next: Array<[string, StringMatcherConfig]>) =>
    onChange(next.length === 0 ? null : Object.fromEntries(next));
  const noun = kind === "query" ? "参数" : "Header";
  return (
    <Flex direction="column" gap="1">
      {list.map(([key, m], index) => (
        <Flex key={index} gap="1" align="center">
          <CommitField
            label={`${noun}名 ${index + 1}`}
            value={key}
            disabled={readOnly}
            onCommit={(k) => put(list.map((e, i) => (i === index ? [k, e[1]] : e)))}
          />
          <Select.Root
            size="1"
            value={m.type === "regex" || m.type === "exists" ? m.type : "exact"}
            disabled={readOnly}
            onValueChange={(type) =>
              put(
                list.map((e, i) =>
                  i === index
                    ? [e[0], { type: type as StringMatcherTypeConfig, value: type === "exists" ? "" : e[1].value }]
                    : e,
                ),
              )
            }
          >
            <Select.Trigger aria-label={`${noun}匹配方式 ${index + 1}`} />
            <Select.Content>
              <Select.Item value="exact">精确</Select.Item>
              <Select.Item value="regex">正则</Select.Item>
              <Select.Item value="exists">存在</Select.Item>
            </Select.Content>
          </Select.Root>
          <CommitField
            label={`${noun}值 ${index + 1}`}
            value={m.value}
            disabled={readOnly || m.type === "exists"}
            onCommit={(value) => put(list.map((e, i) => (i === index ? [e[0], { ...e[1], value }] : e)))}
          />
          <IconButton
            size="1"
            variant="ghost"
            color="red"
            aria-label={`删除${noun} ${index + 1}`}
            disabled={readOnly}
            onClick={() => put(list.filter((_, i) => i !== index))}
          >
            <Cross2Icon />
          </IconButton>
        </Flex>
      ))}
      <Flex gap="2" align="center">
        <Button
          size="1"
          variant="soft"
          disabled={readOnly}
          onClick={() =>
            put([
              ...list,
              [
                kind === "query" ? `param_${list.length + 1}` : `Header-${list.length + 1}`,
                { type: "exact", value: "" },
              ],
            ])
          }
        >
          <PlusIcon />
          {kind === "query" ? "添加参数" : "添加 Header"}
        </Button>
        <Text size="1" color="gray">
          {kind === "query" ? `当前已配置 ${list.length} 个参数` : `当前已配置 ${list.length} 个头部`}
        </Text>
      </Flex>
    </Flex>
  );
}
