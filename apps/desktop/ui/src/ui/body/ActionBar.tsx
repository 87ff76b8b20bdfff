// The bar under a tab: the view switch and JSON filter of the Body tab, and
// the copy buttons.
import "./body.css";
import { Badge, Button, DropdownMenu, Flex, Text, TextField } from "@radix-ui/themes";
import { useEffect, useRef, useState } from "react";

import { EXPRESSION_DEBOUNCE_MS, type ViewType, viewTypeLabel } from "./bodyLogic";
import type { JsonFilterTool } from "./jsonLogic";

export interface ActionBarProps {
  viewType?: ViewType;
  viewTypes?: ViewType[];
  onViewChange?: (type: ViewType) => void;
  onCopy?: () => void;
  onCopyJson?: () => void;
  onSortKeys?: () => void;
  filterTool?: JsonFilterTool;
  expression?: string;
  onFilterToolChange?: (tool: JsonFilterTool) => void;
  onExpressionChange?: (expression: string) => void;
  disabled?: boolean;
}

const TOOL_LABELS: Record<JsonFilterTool, string> = { none: "工具", jq: "jq过滤器", jsonpath: "JSONPath" };
// The jq hint shows jq's own syntax.
const PLACEHOLDERS: Record<Exclude<JsonFilterTool, "none">, string> = {
  jq: "输入 jq 语法，例如 .[].id",
  jsonpath: "输入 JSONPath 语法，例如 $..id",
};

function ExpressionField({
  tool,
  expression,
  onChange,
}: {
  tool: "jq" | "jsonpath";
  expression: string;
  onChange: (value: string) => void;
}) {
  const [text, setText] = useState(expression);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => setText(expression), [expression]);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  return (
    <TextField.Root
      size="1"
      style={{ width: 240 }}
      aria-label={TOOL_LABELS[tool]}
      placeholder={PLACEHOLDERS[tool]}
      value={text}
      onChange={(event) => {
        const value = event.target.value;
        setText(value);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => onChange(value), EXPRESSION_DEBOUNCE_MS);
      }}
    />
  );
}

export function ActionBar(props: ActionBarProps) {
  const { viewType, viewTypes = [], disabled = false } = props;
  const tool = props.filterTool ?? "none";
  const json = viewType === "json";
  return (
    <Flex className="action-bar" align="center" gap="2" px="2" data-testid="action-bar">
      {viewTypes.length > 0 && (
        <Flex align="center" gap="1" className="action-bar-views">
          <Text size="1" color="gray">
            Viewer
          </Text>
          {viewTypes.map((type) => (
            <Badge
              key={type}
              asChild
              size="1"
              variant={type === viewType ? "solid" : "soft"}
              color={type === viewType ? undefined : "gray"}
            >
              <button
                type="button"
                className="badge-button"
                aria-pressed={type === viewType}
                disabled={disabled}
                onClick={() => props.onViewChange?.(type)}
              >
                {viewTypeLabel(type)}
              </button>
            </Badge>
          ))}
        </Flex>
      )}
      <Flex align="center" gap="2" className="action-bar-centre">
        {json && (
          <>
            <DropdownMenu.Root>
              <DropdownMenu.Trigger disabled={disabled}>
                <Button size="1" variant="soft" color="gray">
                  {TOOL_LABELS[tool]}
                  <DropdownMenu.TriggerIcon />
                </Button>
              </DropdownMenu.Trigger>
              <DropdownMenu.Content size="1">
                <DropdownMenu.Item onSelect={() => props.onFilterToolChange?.("none")}>关闭</DropdownMenu.Item>
                <DropdownMenu.Item onSelect={() => props.onFilterToolChange?.("jq")}>jq过滤器</DropdownMenu.Item>
                <DropdownMenu.Item onSelect={() => props.onFilterToolChange?.("jsonpath")}>JSONPath</DropdownMenu.Item>
              </DropdownMenu.Content>
            </DropdownMenu.Root>
            {tool !== "none" && (
              <ExpressionField
                key={tool}
                tool={tool}
                expression={props.expression ?? ""}
                onChange={(value) => props.onExpressionChange?.(value)}
              />
            )}
          </>
        )}
      </Flex>
      <Flex align="center" gap="1" ml="auto">
        {json && props.onSortKeys && (
          <Button size="1" variant="ghost" disabled={disabled} onClick={props.onSortKeys}>
            排序
          </Button>
        )}
        {json && props.onCopyJson && (
          <Button size="1" variant="ghost" disabled={disabled} onClick={props.onCopyJson}>
            复制 JSON
          </Button>
        )}
        {props.onCopy && (
          <Button size="1" variant="ghost" disabled={disabled} onClick={props.onCopy}>
            复制
          </Button>
        )}
      </Flex>
    </Flex>
  );
}
