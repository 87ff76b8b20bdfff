// The breakpoint form: its time-out, and in the response stage the conditions
// on the response that make it stop.
import { Button, Flex, IconButton, SegmentedControl, Select } from "@radix-ui/themes";
import { Cross2Icon, PlusIcon } from "@radix-ui/react-icons";

import type { BreakpointCondition, BreakpointOperator } from "../../../platform/bindings";
import type { ActionOf } from "../../model";
import { CommitField, Field } from "../fields";
import { clampBreakpointTimeout } from "../model/actions";
import type { ActionFormProps } from "./shared";

const OPERATORS: ReadonlyArray<[BreakpointOperator, string]> = [
  ["eq", "=="],
  ["not_eq", "!="],
  ["contains", "contains"],
  ["not_contains", "not contains"],
  ["gt", ">"],
  ["gte", ">="],
  ["lt", "<"],
  ["lte", "<="],
  ["exists", "exists"],
];

export function BreakpointForm({ action, onChange, stage, readOnly }: ActionFormProps<ActionOf<"breakpoint">>) {
  const mode = stage === "response" ? "response" : "request";
  const condition = action.condition ?? { logic: "and", conditions: [] };
  const conditions = condition.conditions ?? [];
  const setConditions = (next: BreakpointCondition[], logic = condition.logic ?? "and") =>
    onChange({ ...action, mode, condition: { logic, conditions: next } });
  return (
    <Flex direction="column" gap="2">
      <Field label="超时(秒)">
        <CommitField
          label="超时(秒)"
          value={String(action.timeoutSec ?? 60)}
          disabled={readOnly}
          onCommit={(t) => onChange({ ...action, mode, timeoutSec: clampBreakpointTimeout(t) })}
        />
      </Field>
      {stage === "response" && (
        <Field label="条件">
          <SegmentedControl.Root
            size="1"
            value={condition.logic === "or" ? "or" : "and"}
            onValueChange={(logic) => !readOnly && setConditions(conditions, logic)}
          >
            <SegmentedControl.Item value="and">AND</SegmentedControl.Item>
            <SegmentedControl.Item value="or">OR</SegmentedControl.Item>
          </SegmentedControl.Root>
          {conditions.map((c, index) => (
            <Flex key={index} gap="1" align="center">
              <CommitField
                label={`条件字段 ${index + 1}`}
                value={c.field}
                disabled={readOnly}
                placeholder="status / header:<name>"
                onCommit={(field) => setConditions(conditions.map((x, i) => (i === index ? { ...x, field } : x)))}
              />
              <Select.Root
                size="1"
                value={c.operator}
                disabled={readOnly}
                onValueChange={(operator) =>
                  setConditions(
                    conditions.map((x, i) => (i === index ? { ...x, operator: operator as BreakpointOperator } : x)),
                  )
                }
              >
                <Select.Trigger aria-label={`条件运算 ${index + 1}`} />
                <Select.Content>
                  {OPERATORS.map(([value, label]) => (
                    <Select.Item key={value} value={value}>
                      {label}
                    </Select.Item>
                  ))}
                </Select.Content>
              </Select.Root>
              <CommitField
                label={`条件值 ${index + 1}`}
                value={c.value ?? ""}
                disabled={readOnly || c.operator === "exists"}
                onCommit={(value) => setConditions(conditions.map((x, i) => (i === index ? { ...x, value } : x)))}
              />
              <IconButton
                size="1"
                variant="ghost"
                color="red"
                aria-label={`删除条件 ${index + 1}`}
                disabled={readOnly}
                onClick={() => setConditions(conditions.filter((_, i) => i !== index))}
              >
                <Cross2Icon />
              </IconButton>
            </Flex>
          ))}
          <div>
            <Button
              size="1"
              variant="soft"
              disabled={readOnly}
              onClick={() => setConditions([...conditions, { field: "status", operator: "gte", value: "400" }])}
            >
              <PlusIcon />
              添加条件
            </Button>
          </div>
        </Field>
      )}
    </Flex>
  );
}
