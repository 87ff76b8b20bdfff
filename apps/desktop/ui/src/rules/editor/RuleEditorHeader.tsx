// The top of the rule editor: the way back, the description (edited in
// place), the rule's id, its switches and its delete and save buttons; and
// the problems of the working copy under it.
import { Button, Callout, Flex, IconButton, Switch, Text, TextField } from "@radix-ui/themes";
import { ArrowLeftIcon, TrashIcon } from "@radix-ui/react-icons";
import { useEffect, useState } from "react";

import type { Rule } from "../model";
import { useRulesStore } from "../rulesStore";
import { ownsEscape } from "../../ui/DialogFrame";

function DescriptionField({ value, onCommit }: { value: string; onCommit: (value: string) => void }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  if (!editing) {
    return (
      <button type="button" className="rule-description" onClick={() => setEditing(true)} aria-label="规则描述">
        {value.trim() ? value : <span className="placeholder">点击添加描述...</span>}
      </button>
    );
  }
  const done = () => {
    setEditing(false);
    if (text !== value) onCommit(text);
  };
  return (
    <TextField.Root
      autoFocus
      size="2"
      aria-label="规则描述"
      {...ownsEscape(true)}
      placeholder="输入规则描述..."
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={done}
      onKeyDown={(e) => {
        if (e.key === "Enter") done();
        if (e.key === "Escape") {
          setText(value);
          setEditing(false);
        }
      }}
    />
  );
}

interface HeaderProps {
  rule: Rule;
  draft: Rule;
  dirty: boolean;
  saving: boolean;
  onEdit: (next: Rule) => void;
  onEnabled: (enabled: boolean) => void;
  onDelete: () => void;
  onSave: () => void;
}

export function RuleEditorHeader({ rule, draft, dirty, saving, onEdit, onEnabled, onDelete, onSave }: HeaderProps) {
  const builtin = rule.builtin === true;
  return (
    <Flex align="center" gap="2" className="rule-editor-header">
      <IconButton size="1" variant="ghost" aria-label="返回" onClick={() => useRulesStore.getState().selectRule(null)}>
        <ArrowLeftIcon />
      </IconButton>
      <Flex direction="column" style={{ flex: 1, minWidth: 0 }}>
        {builtin ? (
          <Text size="3" weight="bold">
            {draft.description || rule.id}
          </Text>
        ) : (
          <DescriptionField value={draft.description} onCommit={(description) => onEdit({ ...draft, description })} />
        )}
        <Text size="1" color="gray">
          {rule.id}
        </Text>
      </Flex>
      {!builtin && (
        <Flex align="center" gap="3">
          <Text as="label" size="1">
            <Flex gap="1" align="center">
              <Switch size="1" checked={draft.enabled} aria-label="启用" onCheckedChange={onEnabled} />
              启用
            </Flex>
          </Text>
          <Text as="label" size="1">
            <Flex gap="1" align="center">
              <Switch
                size="1"
                checked={draft.stopAfterMatched ?? false}
                aria-label="命中后停止"
                onCheckedChange={(stopAfterMatched) => onEdit({ ...draft, stopAfterMatched })}
              />
              命中后停止
            </Flex>
          </Text>
          <Button size="1" variant="soft" color="red" onClick={onDelete}>
            <TrashIcon />
            删除
          </Button>
          <Button size="1" disabled={saving} onClick={onSave} data-dirty={dirty ? "true" : undefined}>
            保存
            {dirty && <span className="dirty-marker" aria-label="有未保存的更改" />}
          </Button>
        </Flex>
      )}
    </Flex>
  );
}

// The first three problems of the working copy, and how many more there are.
export function ProblemList({ problems }: { problems: readonly string[] }) {
  return (
    <Callout.Root color="red" size="1" className="rule-editor-problems" role="alert">
      <Callout.Text>
        <Text weight="bold">{`规则配置存在 ${problems.length} 处输入问题`}</Text>
      </Callout.Text>
      {problems.slice(0, 3).map((message) => (
        <Callout.Text key={message}>{message}</Callout.Text>
      ))}
      {problems.length > 3 && <Callout.Text>{`还有 ${problems.length - 3} 处问题，请先修正后再保存。`}</Callout.Text>}
    </Callout.Root>
  );
}
