// The bypass panel's editor of one group: its hosts, each with its switch
// and delete button, and the button that adds one (or goes back to the last
// one while it is still empty) and puts the cursor in it.
import { Button, Card, Flex, IconButton, Switch, Text, TextField } from "@radix-ui/themes";
import { PlusIcon, TrashIcon } from "@radix-ui/react-icons";
import { useEffect, useRef, useState } from "react";

import type { BypassGroup } from "./panelModel";

export function BypassGroupEditor({
  group,
  locked,
  onChange,
}: {
  group: BypassGroup | null;
  locked: boolean;
  onChange: (id: string, change: (group: BypassGroup) => BypassGroup) => void;
}) {
  const entryRefs = useRef<Map<number, HTMLInputElement>>(new Map());
  const [focusIndex, setFocusIndex] = useState<number | null>(null);

  useEffect(() => {
    if (focusIndex === null) return;
    const input = entryRefs.current.get(focusIndex);
    input?.focus();
    input?.scrollIntoView({ block: "nearest" });
    setFocusIndex(null);
  }, [focusIndex]);

  if (!group) {
    return (
      <Card style={{ flex: 1 }}>
        <Flex direction="column" align="center" gap="1" p="4">
          <Text size="2">请选择分组</Text>
          <Text size="1" color="gray">
            在左侧选择分组或新增一个分组开始配置。
          </Text>
        </Flex>
      </Card>
    );
  }

  const change = (next: (entries: BypassGroup["entries"]) => BypassGroup["entries"]) =>
    onChange(group.id, (g) => ({ ...g, entries: next(g.entries) }));
  const addEntry = () => {
    const last = group.entries.length - 1;
    if (last >= 0 && group.entries[last]!.value.trim() === "") {
      setFocusIndex(last);
      return;
    }
    change((entries) => [...entries, { value: "", enabled: true }]);
    setFocusIndex(group.entries.length);
  };

  return (
    <Card style={{ flex: 1 }}>
      <Flex justify="between" align="center" mb="2">
        <Text size="2" weight="medium">
          域名列表
        </Text>
        <Text size="1" color="gray">{`${group.entries.length} 条`}</Text>
      </Flex>
      <Flex direction="column" gap="1" style={{ maxHeight: 320, overflow: "auto" }}>
        {group.entries.length === 0 && (
          <Text size="1" color="gray">
            暂无域名，请在上方添加。
          </Text>
        )}
        {group.entries.map((entry, index) => (
          <Flex key={index} align="center" gap="2">
            <TextField.Root
              size="1"
              style={{ flex: 1 }}
              value={entry.value}
              disabled={locked}
              aria-label="域名"
              ref={(node) => {
                if (node) entryRefs.current.set(index, node);
                else entryRefs.current.delete(index);
              }}
              onChange={(event) => {
                const value = event.target.value;
                change((entries) => entries.map((e, i) => (i === index ? { ...e, value } : e)));
              }}
            />
            <Switch
              size="1"
              checked={entry.enabled}
              disabled={locked}
              aria-label="启用域名"
              onCheckedChange={(on) =>
                change((entries) => entries.map((e, i) => (i === index ? { ...e, enabled: on } : e)))
              }
            />
            <IconButton
              size="1"
              variant="ghost"
              color="red"
              disabled={locked}
              aria-label="删除域名"
              onClick={() => change((entries) => entries.filter((_, i) => i !== index))}
            >
              <TrashIcon />
            </IconButton>
          </Flex>
        ))}
      </Flex>
      <Button size="1" variant="soft" mt="2" disabled={locked} onClick={addEntry}>
        <PlusIcon />
        添加域名
      </Button>
    </Card>
  );
}
