// The modify form of either stage: the request or response operations as
// cards in their fixed order, and a choice of the ones not added yet.
import { Flex, IconButton, Select, Text } from "@radix-ui/themes";
import { Cross2Icon } from "@radix-ui/react-icons";
import { useContext } from "react";

import type { ActionOf, RuleAction } from "../../model";
import {
  OPERATION_LABELS,
  REQUEST_OPERATION_ORDER,
  RESPONSE_OPERATION_ORDER,
  newOperation,
  sortOperations,
} from "../model/actions";
import { FieldRefusalContext } from "../fieldRefusal";
import { OperationForm } from "./operations/OperationForm";
import type { AnyOp } from "./operations/types";
import type { ActionFormProps } from "./shared";

export function ModifyForm({
  action,
  onChange,
  readOnly,
}: ActionFormProps<ActionOf<"modify_request"> | ActionOf<"modify_response">>) {
  const request = action.type === "modify_request";
  const operations = (action.operations ?? []) as AnyOp[];
  const order: readonly string[] = request ? REQUEST_OPERATION_ORDER : RESPONSE_OPERATION_ORDER;
  const missing = order.filter((t) => !operations.some((op) => op.type === t));
  const refused = useContext(FieldRefusalContext);
  const refusalAt = (index: number) =>
    refused?.target.kind === "operation" && refused.target.actionId === action.id && refused.target.index === index
      ? refused.message
      : null;
  const put = (ops: AnyOp[]) => onChange({ ...action, operations: sortOperations(ops) } as RuleAction);
  return (
    <Flex direction="column" gap="2">
      {operations.length === 0 ? (
        <Flex direction="column" gap="1" className="editor-empty">
          <Text size="2">{request ? "尚未添加请求修改动作" : "尚未添加响应修改动作"}</Text>
          <Text size="1" color="gray">
            {request
              ? "从下方添加动作后，再逐项配置请求改写。这里的动作只会影响命中的出站请求。"
              : "从下方添加动作后，再逐项配置返回给客户端前的响应改写。"}
          </Text>
        </Flex>
      ) : (
        operations.map((op, index) => (
          <div key={op.type} className="operation-card" data-testid="operation-card">
            <Flex justify="between" align="center" mb="1">
              <Text size="1" weight="bold">{`${index + 1}. ${OPERATION_LABELS[op.type] ?? op.type}`}</Text>
              <IconButton
                size="1"
                variant="ghost"
                color="red"
                aria-label={`删除 ${OPERATION_LABELS[op.type] ?? op.type}`}
                disabled={readOnly}
                onClick={() => put(operations.filter((_, i) => i !== index))}
              >
                <Cross2Icon />
              </IconButton>
            </Flex>
            <OperationForm
              op={op}
              readOnly={readOnly}
              refusal={refusalAt(index)}
              onChange={(next) => put(operations.map((o, i) => (i === index ? next : o)))}
            />
          </div>
        ))
      )}
      {missing.length > 0 && !readOnly && (
        <Select.Root value="" onValueChange={(type) => put([...operations, newOperation(type)])} size="1">
          <Select.Trigger
            aria-label={request ? "添加请求修改动作" : "添加响应修改动作"}
            placeholder={request ? "添加请求修改动作" : "添加响应修改动作"}
          />
          <Select.Content>
            {missing.map((type) => (
              <Select.Item key={type} value={type}>
                {OPERATION_LABELS[type]}
              </Select.Item>
            ))}
          </Select.Content>
        </Select.Root>
      )}
    </Flex>
  );
}
