// The bypass panel's list of groups in the shown mode: each with its name
// (renamed in place), its count of enabled entries, its switch and its
// delete button, and the button that adds a group and starts naming it.
import { Button, Card, Flex, IconButton, Switch, Text, TextField } from "@radix-ui/themes";
import { TrashIcon } from "@radix-ui/react-icons";
import { useState } from "react";

import { newGroup } from "./panelModel";
import type { BypassGroup } from "./panelModel";
import { ownsEscape } from "../../ui/DialogFrame";

export function BypassGroupList({
  groups,
  selectedId,
  locked,
  onSelect,
  onChange,
}: {
  groups: BypassGroup[];
  selectedId: string | null;
  locked: boolean;
  onSelect: (id: string) => void;
  onChange: (change: (groups: BypassGroup[]) => BypassGroup[]) => void;
}) {
  const [renaming, setRenaming] = useState<{ id: string; text: string } | null>(null);

  const updateGroup = (id: string, change: (group: BypassGroup) => BypassGroup) =>
    onChange((list) => list.map((group) => (group.id === id ? change(group) : group)));
  const addGroup = () => {
    const group = newGroup();
    onChange((list) => [...list, group]);
    onSelect(group.id);
    setRenaming({ id: group.id, text: group.name });
  };
  const commitRename = () => {
    if (!renaming) return;
    const text = renaming.text.trim();
    updateGroup(renaming.id, (group) => ({ ...group, name: text || group.name || "新分组" }));
    setRenaming(null);
  };

  return (
    <Card style={{ width: 260, flex: "none" }}>
      <Flex justify="between" align="center" mb="2">
        <Text size="2" weight="medium">
          分组列表
        </Text>
        <Text size="1" color="gray">
          {groups.length === 0 ? "暂无分组" : `${groups.length} 组`}
        </Text>
      </Flex>
      <Flex direction="column" gap="1">
        {groups.map((group) => (
          <Flex
            key={group.id}
            align="center"
            gap="2"
            className={group.id === selectedId ? "bypass-group selected" : "bypass-group"}
            data-testid="bypass-group"
            onClick={() => onSelect(group.id)}
          >
            {renaming?.id === group.id ? (
              <TextField.Root
                size="1"
                autoFocus
                value={renaming.text}
                aria-label="分组名称"
                {...ownsEscape(true)}
                onChange={(event) => setRenaming({ id: group.id, text: event.target.value })}
                onBlur={commitRename}
                onKeyDown={(event) => {
                  if (event.key === "Enter") commitRename();
                  if (event.key === "Escape") setRenaming(null);
                }}
              />
            ) : (
              <Text
                size="2"
                style={{ flex: 1, opacity: group.enabled ? 1 : 0.5, cursor: "text" }}
                onClick={() => !locked && setRenaming({ id: group.id, text: group.name })}
              >
                {group.name}
              </Text>
            )}
            <Text
              size="1"
              color="gray"
            >{`${group.entries.filter((entry) => entry.enabled).length}/${group.entries.length}`}</Text>
            <Switch
              size="1"
              checked={group.enabled}
              disabled={locked}
              aria-label={`启用分组 ${group.name}`}
              onCheckedChange={(on) => updateGroup(group.id, (g) => ({ ...g, enabled: on }))}
            />
            <IconButton
              size="1"
              variant="ghost"
              color="red"
              disabled={locked}
              aria-label={`删除分组 ${group.name}`}
              onClick={(event) => {
                event.stopPropagation();
                onChange((list) => list.filter((g) => g.id !== group.id));
              }}
            >
              <TrashIcon />
            </IconButton>
          </Flex>
        ))}
        <Button size="1" variant="soft" disabled={locked} onClick={addGroup}>
          + 新增分组
        </Button>
      </Flex>
    </Card>
  );
}
