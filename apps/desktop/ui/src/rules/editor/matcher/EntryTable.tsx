// The query or header conditions of a match: one row per name, matched
// exactly, by regular expression or by being there. Rows keep their identity
// through deletes and renames; a name another row has is refused, since the
// match holds one condition per name.
import { Button, Flex, IconButton, Select, Text } from "@radix-ui/themes";
import { Cross2Icon, PlusIcon } from "@radix-ui/react-icons";
import { useRef, useState } from "react";

import type { StringMatcherConfig, StringMatcherTypeConfig } from "../../../platform/bindings";
import { FieldMessage, useFieldRefusal } from "../fieldRefusal";
import { CommitField } from "../fields";

type Kind = "query" | "headers";
type Entry = [string, StringMatcherConfig];

// Header names are compared without case, as requests carry them.
function sameName(kind: Kind, a: string, b: string): boolean {
  return kind === "headers" ? a.toLowerCase() === b.toLowerCase() : a === b;
}

// The first of "param_<n>" / "Header-<n>" from n = count + 1 that no row has.
export function freshEntryName(kind: Kind, names: readonly string[]): string {
  for (let n = names.length + 1; ; n += 1) {
    const name = kind === "query" ? `param_${n}` : `Header-${n}`;
    if (!names.some((taken) => sameName(kind, taken, name))) return name;
  }
}

export function duplicateNameText(kind: Kind, name: string): string {
  return kind === "query"
    ? `参数名 "${name}" 已被另一行使用，同名参数只能有一个条件`
    : `Header "${name}" 已被另一行使用，同名 Header 只能有一个条件`;
}

// Stable row keys for the entries: kept by position through the table's own
// edits (planned with the edit), matched by name when the entries change
// elsewhere (the addresses set the query).
function useRowKeys(names: readonly string[]) {
  const state = useRef({
    names: [] as readonly string[],
    keys: [] as number[],
    next: 0,
    planned: null as number[] | null,
  });
  const rows = state.current;
  const same = rows.names.length === names.length && rows.names.every((name, i) => name === names[i]);
  if (!same) {
    if (rows.planned && rows.planned.length === names.length) rows.keys = rows.planned;
    else {
      const free = new Map(rows.names.map((name, i) => [name, rows.keys[i]!]));
      rows.keys = names.map((name) => {
        const key = free.get(name);
        free.delete(name);
        return key ?? rows.next++;
      });
    }
    rows.names = names;
  }
  rows.planned = null;
  return {
    keys: rows.keys,
    plan(keys: number[]) {
      rows.planned = keys;
    },
    fresh: () => rows.next++,
  };
}

function EntryRow({
  kind,
  index,
  entry,
  readOnly,
  onName,
  onMatcher,
  onDelete,
}: {
  kind: Kind;
  index: number;
  entry: Entry;
  readOnly: boolean;
  onName: (name: string) => boolean;
  onMatcher: (matcher: StringMatcherConfig) => void;
  onDelete: () => void;
}) {
  const [key, m] = entry;
  const noun = kind === "query" ? "参数" : "Header";
  // A refused name is typed back over with the row's own.
  const [refusals, setRefusals] = useState(0);
  const refused = useFieldRefusal({ kind, name: key });
  return (
    <Flex direction="column" gap="1">
      <Flex gap="1" align="center">
        <CommitField
          key={refusals}
          label={`${noun}名 ${index + 1}`}
          value={key}
          disabled={readOnly}
          onCommit={(name) => {
            if (!onName(name)) setRefusals((n) => n + 1);
          }}
        />
        <Select.Root
          size="1"
          value={m.type === "regex" || m.type === "exists" ? m.type : "exact"}
          disabled={readOnly}
          onValueChange={(type) =>
            onMatcher({ type: type as StringMatcherTypeConfig, value: type === "exists" ? "" : m.value })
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
          onCommit={(value) => onMatcher({ ...m, value })}
        />
        <IconButton
          size="1"
          variant="ghost"
          color="red"
          aria-label={`删除${noun} ${index + 1}`}
          disabled={readOnly}
          onClick={onDelete}
        >
          <Cross2Icon />
        </IconButton>
      </Flex>
      <FieldMessage text={refused} />
    </Flex>
  );
}

export function EntryTable({
  entries,
  onChange,
  kind,
  readOnly,
}: {
  entries: Record<string, StringMatcherConfig>;
  onChange: (next: Record<string, StringMatcherConfig> | null) => void;
  kind: Kind;
  readOnly: boolean;
}) {
  const list = Object.entries(entries);
  const rows = useRowKeys(list.map(([key]) => key));
  const [duplicate, setDuplicate] = useState<string | null>(null);

  const put = (next: Entry[], keys: number[]) => {
    setDuplicate(null);
    rows.plan(keys);
    onChange(next.length === 0 ? null : Object.fromEntries(next));
  };
  const rename = (index: number, name: string): boolean => {
    if (list.some(([other], i) => i !== index && sameName(kind, other, name))) {
      setDuplicate(duplicateNameText(kind, name));
      return false;
    }
    put(
      list.map((e, i) => (i === index ? [name, e[1]] : e)),
      rows.keys,
    );
    return true;
  };
  return (
    <Flex direction="column" gap="1">
      {list.map((entry, index) => (
        <EntryRow
          key={rows.keys[index]}
          kind={kind}
          index={index}
          entry={entry}
          readOnly={readOnly}
          onName={(name) => rename(index, name)}
          onMatcher={(matcher) =>
            put(
              list.map((e, i) => (i === index ? [e[0], matcher] : e)),
              rows.keys,
            )
          }
          onDelete={() =>
            put(
              list.filter((_, i) => i !== index),
              rows.keys.filter((_, i) => i !== index),
            )
          }
        />
      ))}
      {duplicate && (
        <Text size="1" color="red" role="alert">
          {duplicate}
        </Text>
      )}
      <Flex gap="2" align="center">
        <Button
          size="1"
          variant="soft"
          disabled={readOnly}
          onClick={() =>
            put(
              [
                ...list,
                [
                  freshEntryName(
                    kind,
                    list.map(([key]) => key),
                  ),
                  { type: "exact", value: "" },
                ],
              ],
              [...rows.keys, rows.fresh()],
            )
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
