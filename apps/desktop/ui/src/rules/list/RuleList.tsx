import { DndContext, KeyboardSensor, PointerSensor, closestCenter, useSensor, useSensors } from "@dnd-kit/core";
import type { DragEndEvent } from "@dnd-kit/core";
import {
  SortableContext,
  sortableKeyboardCoordinates,
  useSortable,
  verticalListSortingStrategy,
} from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import { AlertDialog, Badge, Button, Flex, IconButton, Switch, Text, Tooltip } from "@radix-ui/themes";
import { CopyIcon, DragHandleDots2Icon, PlusIcon, TrashIcon } from "@radix-ui/react-icons";
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useSearchParams } from "react-router";

import { duplicateRule, newRule } from "../model";
import type { Rule } from "../model";
import { RULE_EDITOR_FOCUS_EVENT, buildRuleMetrics, matchSummary, unreachableRules } from "../ruleSummary";
import { notify, useRulesStore } from "../rulesStore";
import "./ruleList.css";
import { ConfirmActions } from "../../ui/ConfirmActions";

const ROW_HEIGHT = 84;

interface RowProps {
  rule: Rule;
  top: number;
  selected: boolean;
  highlighted: boolean;
  unreachable: string | undefined;
  onSelect: (id: string) => void;
  onDuplicate: (rule: Rule) => void;
  onDelete: (rule: Rule) => void;
  onToggle: (id: string) => void;
}

function focusChip(ruleId: string, targetId: string) {
  useRulesStore.getState().selectRule(ruleId);
  window.dispatchEvent(new CustomEvent(RULE_EDITOR_FOCUS_EVENT, { detail: { ruleId, targetId } }));
}

// Everything of a row but its place: drawn again only when the rule or its
// marks change, not on every pointer move of a drag.
const RowContent = memo(function RowContent({
  rule,
  unreachable,
  onDuplicate,
  onDelete,
  onToggle,
}: Omit<RowProps, "top" | "selected" | "highlighted" | "onSelect">) {
  const builtin = rule.builtin === true;
  const unsaved = useRulesStore((state) => state.unsaved.includes(rule.id));
  const summary = matchSummary(rule);
  const chips = useMemo(() => buildRuleMetrics(rule), [rule]);
  return (
    <>
      <Flex direction="column" gap="1" className="rule-row-body">
        <Flex align="center" gap="1" className="rule-row-title">
          <Text size="2" weight="medium" truncate color={rule.enabled ? undefined : "gray"}>
            {rule.description.trim() || "未命名规则"}
          </Text>
          {builtin && (
            <Badge size="1" color="gray">
              内置
            </Badge>
          )}
          {unsaved && (
            <Badge size="1" color="amber" data-testid="rule-unsaved">
              未保存
            </Badge>
          )}
          {unreachable !== undefined && (
            <Tooltip content={unreachable}>
              <Badge size="1" color="orange" data-testid="rule-unreachable">
                当前顺序不可达
              </Badge>
            </Tooltip>
          )}
        </Flex>
        {summary !== "" ? (
          <Text size="1" color="gray" truncate>
            {summary}
          </Text>
        ) : (
          <Flex align="center" gap="1">
            <Badge size="1" color="blue">
              全局配置
            </Badge>
            <Text size="1" color="gray" truncate>
              全局命中 · 捕获所有请求
            </Text>
          </Flex>
        )}
        <Flex gap="1" className="rule-chips">
          {chips.map((chip) => (
            <button
              key={chip.label}
              type="button"
              className="rule-chip"
              onClick={(event) => {
                event.stopPropagation();
                focusChip(rule.id, chip.targetId);
              }}
            >
              {chip.label}
            </button>
          ))}
        </Flex>
      </Flex>
      <Flex direction="column" align="end" gap="2" onClick={(event) => event.stopPropagation()}>
        <Switch
          size="1"
          checked={rule.enabled}
          disabled={builtin}
          aria-label="启用规则"
          onCheckedChange={() => onToggle(rule.id)}
        />
        <Flex gap="1">
          <IconButton
            size="1"
            variant="ghost"
            color="gray"
            aria-label="复制规则"
            disabled={builtin}
            onClick={() => onDuplicate(rule)}
          >
            <CopyIcon />
          </IconButton>
          <IconButton
            size="1"
            variant="ghost"
            color="red"
            aria-label="删除规则"
            disabled={builtin}
            onClick={() => onDelete(rule)}
          >
            <TrashIcon />
          </IconButton>
        </Flex>
      </Flex>
    </>
  );
});

const RuleRow = memo(function RuleRow({
  rule,
  top,
  selected,
  highlighted,
  unreachable,
  onSelect,
  onDuplicate,
  onDelete,
  onToggle,
}: RowProps) {
  const builtin = rule.builtin === true;
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition, isDragging } = useSortable({
    id: rule.id,
    disabled: builtin,
  });
  const className = [
    "rule-row",
    selected && "selected",
    highlighted && "highlighted",
    builtin && "builtin",
    isDragging && "dragging",
  ]
    .filter(Boolean)
    .join(" ");
  return (
    <div
      ref={setNodeRef}
      className={className}
      style={{ top, height: ROW_HEIGHT, transform: CSS.Translate.toString(transform), transition }}
      data-rule-id={rule.id}
      data-testid="rule-row"
      role="listitem"
      aria-selected={selected}
      onClick={() => onSelect(rule.id)}
    >
      <button
        ref={setActivatorNodeRef}
        type="button"
        className="rule-drag-handle"
        aria-label={`拖动排序 ${rule.description || rule.id}`}
        disabled={builtin}
        {...attributes}
        {...listeners}
        onClick={(event) => event.stopPropagation()}
      >
        <DragHandleDots2Icon />
      </button>
      <RowContent
        rule={rule}
        unreachable={unreachable}
        onDuplicate={onDuplicate}
        onDelete={onDelete}
        onToggle={onToggle}
      />
    </div>
  );
});

// The forward rules in order, dragged by their handles (or moved with the
// keyboard); only the rows in view are drawn.
export function RuleList() {
  const rules = useRulesStore((state) => state.rules);
  const selectedRuleId = useRulesStore((state) => state.selectedRuleId);
  const loaded = useRulesStore((state) => state.loaded);
  const [pendingDelete, setPendingDelete] = useState<Rule | null>(null);
  const [highlighted, setHighlighted] = useState<string | null>(null);
  const [searchParams, setSearchParams] = useSearchParams();
  const scrollRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    void useRulesStore.getState().loadRules();
  }, []);

  const ids = useMemo(() => rules.map((rule) => rule.id), [rules]);
  const unreachable = useMemo(() => unreachableRules(rules), [rules]);

  const virtualizer = useVirtualizer({
    count: rules.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 8,
    getItemKey: (index) => rules[index]?.id ?? index,
  });

  // A link to one rule: select it, bring it to the middle, flash it.
  const linkedId = searchParams.get("ruleId");
  useEffect(() => {
    if (linkedId === null || !loaded) return;
    const index = useRulesStore.getState().rules.findIndex((rule) => rule.id === linkedId);
    if (index < 0) notify.error(`规则 ${linkedId} 不存在`);
    else {
      useRulesStore.getState().selectRule(linkedId);
      virtualizer.scrollToIndex(index, { align: "center" });
      setHighlighted(linkedId);
    }
    setSearchParams(
      (params) => {
        const next = new URLSearchParams(params);
        next.delete("ruleId");
        return next;
      },
      { replace: true },
    );
  }, [linkedId, loaded, setSearchParams, virtualizer]);
  useEffect(() => {
    if (highlighted === null) return;
    const timer = window.setTimeout(() => setHighlighted(null), 1200);
    return () => window.clearTimeout(timer);
  }, [highlighted]);

  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 5 } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );

  const onDragEnd = useCallback((event: DragEndEvent) => {
    const { active, over } = event;
    if (!over || active.id === over.id) return;
    const list = useRulesStore.getState().rules;
    const from = list.findIndex((rule) => rule.id === active.id);
    const to = list.findIndex((rule) => rule.id === over.id);
    if (from >= 0 && to >= 0) void useRulesStore.getState().reorderRules(from, to);
  }, []);

  const onSelect = useCallback((id: string) => useRulesStore.getState().selectRule(id), []);
  const onToggle = useCallback((id: string) => void useRulesStore.getState().toggleRule(id), []);
  const onDuplicate = useCallback((rule: Rule) => {
    const copy = duplicateRule(rule);
    void useRulesStore
      .getState()
      .addRule(copy)
      .then((ok) => ok && useRulesStore.getState().selectRule(copy.id));
  }, []);
  // The new rule is the editor's until its first save stores it.
  const onAdd = () => {
    useRulesStore.getState().createRule(newRule());
    virtualizer.scrollToIndex(useRulesStore.getState().rules.length - 1);
  };
  const confirmDelete = async () => {
    const rule = pendingDelete;
    setPendingDelete(null);
    if (rule) await useRulesStore.getState().deleteRule(rule.id);
  };

  return (
    <Flex direction="column" className="rule-list" data-testid="rule-list">
      <Flex justify="between" align="center" className="rule-list-header">
        <Flex direction="column">
          <Text size="3" weight="bold">
            转发规则
          </Text>
          <Text size="1" color="gray">{`${rules.length} 条规则`}</Text>
        </Flex>
        <Button size="1" onClick={onAdd}>
          <PlusIcon />
          添加
        </Button>
      </Flex>
      <div ref={scrollRef} className="rule-list-scroll" role="list" aria-label="转发规则">
        {rules.length === 0 ? (
          loaded && (
            <Flex direction="column" align="center" gap="1" className="rule-list-empty">
              <Text size="2">暂无规则</Text>
              <Text size="1" color="gray">
                点击上方按钮添加
              </Text>
            </Flex>
          )
        ) : (
          <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
            <SortableContext items={ids} strategy={verticalListSortingStrategy}>
              <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
                {virtualizer.getVirtualItems().map((item) => {
                  const rule = rules[item.index]!;
                  return (
                    <RuleRow
                      key={rule.id}
                      rule={rule}
                      top={item.start}
                      selected={rule.id === selectedRuleId}
                      highlighted={rule.id === highlighted}
                      unreachable={unreachable.get(rule.id)}
                      onSelect={onSelect}
                      onDuplicate={onDuplicate}
                      onDelete={setPendingDelete}
                      onToggle={onToggle}
                    />
                  );
                })}
              </div>
            </SortableContext>
          </DndContext>
        )}
      </div>
      <AlertDialog.Root open={pendingDelete !== null} onOpenChange={(open) => !open && setPendingDelete(null)}>
        <AlertDialog.Content maxWidth="420px">
          <AlertDialog.Title>删除规则</AlertDialog.Title>
          <AlertDialog.Description size="2">{`确定要删除规则 "${pendingDelete?.id ?? ""}" 吗？此操作无法撤销。`}</AlertDialog.Description>
          <ConfirmActions label="删除" onConfirm={() => void confirmDelete()} />
        </AlertDialog.Content>
      </AlertDialog.Root>
    </Flex>
  );
}
