// What a rule does, in three stages: Resolve, Request Actions, Response Actions.
import { Badge, Flex, IconButton, SegmentedControl, Select, Switch, Text } from "@radix-ui/themes";
import { TrashIcon } from "@radix-ui/react-icons";

import type { RuleMatchConfig } from "../../platform/bindings";
import { actionStage, resolveSelection, sortActionsByWeight } from "../model";
import type { RuleAction, RuleActionType, Stage } from "../model";
import { ActionEditor } from "./ActionEditor";
import { ACTION_INFO, STAGE_TYPES, actionHint, actionSummary, newAction } from "./model/actions";

interface Props {
  actions: RuleAction[];
  match: RuleMatchConfig;
  readOnly: boolean;
  onChange: (actions: RuleAction[]) => void;
  resolveNote: string | null;
}

const RESOLVE_CHOICES: Array<{ value: string; label: string; type: RuleActionType | null }> = [
  { value: "pass_through", label: "Pass Through", type: null },
  { value: "map_remote", label: "MapRemote", type: "map_remote" },
  { value: "map_local", label: "MapLocal", type: "forward" },
  { value: "reject", label: "Block", type: "reject" },
];

function ActionCard({
  action,
  index,
  stage,
  match,
  readOnly,
  onChange,
  onDelete,
}: {
  action: RuleAction;
  index: number | null;
  stage: Stage;
  match: RuleMatchConfig;
  readOnly: boolean;
  onChange: (a: RuleAction) => void;
  onDelete: () => void;
}) {
  const info = ACTION_INFO[action.type] ?? { label: action.type, description: "" };
  const hint = actionHint(action);
  const disabled = action.enabled === false;
  return (
    <div
      className="action-card"
      id={action.id ? `rule-editor-action-${action.id}` : undefined}
      data-testid="action-card"
      data-action-type={action.type}
    >
      <Flex justify="between" align="start" gap="2">
        <Flex direction="column" gap="1">
          <Flex gap="1" align="center">
            <Text size="2" weight="bold">
              {index !== null ? `${index}. ${info.label}` : info.label}
            </Text>
            {disabled && (
              <Badge size="1" color="gray">
                已禁用
              </Badge>
            )}
          </Flex>
          <Text size="1" color="gray">
            {actionSummary(action) || info.description}
          </Text>
          {hint && (
            <Text size="1" color="orange">
              {hint}
            </Text>
          )}
        </Flex>
        <Flex gap="2" align="center">
          <Text as="label" size="1">
            <Flex gap="1" align="center">
              <Switch
                size="1"
                checked={!disabled}
                disabled={readOnly}
                aria-label={`启用 ${info.label}`}
                onCheckedChange={(enabled) => onChange({ ...action, enabled })}
              />
              启用
            </Flex>
          </Text>
          <IconButton
            size="1"
            variant="ghost"
            color="red"
            aria-label={`删除 ${info.label}`}
            disabled={readOnly}
            onClick={onDelete}
          >
            <TrashIcon />
          </IconButton>
        </Flex>
      </Flex>
      <div className="action-form">
        <ActionEditor action={action} stage={stage} match={match} readOnly={readOnly} onChange={onChange} />
      </div>
    </div>
  );
}

export function PipelineEditor({ actions, match, readOnly, onChange, resolveNote }: Props) {
  const sorted = sortActionsByWeight(actions);
  const selection = resolveSelection(sorted);
  const put = (next: RuleAction[]) => onChange(sortActionsByWeight(next));
  const replace = (old: RuleAction, next: RuleAction) => put(sorted.map((a) => (a === old ? next : a)));
  const remove = (old: RuleAction) => put(sorted.filter((a) => a !== old));

  const resolve = sorted.filter((a) => actionStage(a) === "resolve");
  const stageActions = (stage: Stage) => sorted.filter((a) => actionStage(a) === stage);
  const requestLocked = selection === "map_local" || selection === "reject";

  const choose = (value: string) => {
    const choice = RESOLVE_CHOICES.find((c) => c.value === value);
    if (!choice || value === selection) return;
    const rest = sorted.filter((a) => actionStage(a) !== "resolve");
    put(choice.type ? [...rest, newAction(choice.type, "resolve")] : rest);
  };

  const stageBlock = (stage: "request" | "response") => {
    const list = stageActions(stage);
    const locked = stage === "request" && requestLocked;
    const present = new Set(list.map((a) => a.type));
    const addable = STAGE_TYPES[stage].filter((t) => !present.has(t));
    const title = stage === "request" ? "Request Actions" : "Response Actions";
    const subtitle = stage === "request" ? "Resolve 确认出口后，再决定是否改写出站请求" : "在响应回到客户端前进行修改";
    return (
      <section
        id={stage === "request" ? "request-actions-section" : "response-actions-section"}
        className={locked ? "pipeline-stage rules-dimmed" : "pipeline-stage"}
        aria-label={title}
      >
        <Flex justify="between" align="center">
          <Flex direction="column">
            <Text size="2" weight="bold">
              {title}
            </Text>
            <Text size="1" color="gray">
              {subtitle}
            </Text>
          </Flex>
          <Badge size="1">
            {locked ? (list.length > 0 ? `${list.length} 个动作 · 已禁用` : "已禁用") : `${list.length} 个动作`}
          </Badge>
        </Flex>
        {locked && (
          <Text size="1" color="orange">
            {selection === "map_local"
              ? "当前 Resolve 为 MapLocal，代理会直接构造本地响应，请求阶段动作已禁用。"
              : "当前 Resolve 为 Reject，请求不会继续发送到上游，请求阶段动作已禁用。"}
          </Text>
        )}
        {list.length === 0 && stage === "response" && (
          <Flex direction="column" className="editor-empty">
            <Text size="2">当前没有响应阶段动作</Text>
            <Text size="1" color="gray">
              如果需要改响应状态码、Headers、Body，或者模拟慢响应、下载弱网、响应断点，可以在这里添加。
            </Text>
          </Flex>
        )}
        {list.map((action, i) => (
          <ActionCard
            key={action.id ?? `${action.type}-${i}`}
            action={action}
            index={i + 1}
            stage={stage}
            match={match}
            readOnly={readOnly || locked}
            onChange={(next) => replace(action, next)}
            onDelete={() => remove(action)}
          />
        ))}
        {!readOnly && !locked && addable.length > 0 && (
          <Flex gap="2" align="center">
            <Text size="1" color="gray">
              添加阶段动作
            </Text>
            <Select.Root
              value=""
              size="1"
              onValueChange={(type) => put([...sorted, newAction(type as RuleActionType, stage)])}
            >
              <Select.Trigger aria-label={`添加阶段动作 ${title}`} placeholder="添加阶段动作" />
              <Select.Content>
                {addable.map((type) => (
                  <Select.Item key={type} value={type}>
                    {ACTION_INFO[type]?.label ?? type}
                  </Select.Item>
                ))}
              </Select.Content>
            </Select.Root>
          </Flex>
        )}
      </section>
    );
  };

  return (
    <Flex direction="column" gap="3" className="pipeline-editor" data-testid="pipeline-editor">
      <Flex justify="between" align="center">
        <Flex direction="column">
          <Text size="3" weight="bold">
            阶段化规则引擎
          </Text>
          <Text size="1" color="gray">
            Resolve / Request Actions / Response Actions
          </Text>
        </Flex>
        <Badge>{`${sorted.length}个动作`}</Badge>
      </Flex>
      <section id="resolve-section" className="pipeline-stage" aria-label="Resolve">
        <Text size="2" weight="bold">
          Resolve
        </Text>
        <Text size="1" color="gray">
          选择请求最终出口
        </Text>
        <SegmentedControl.Root
          size="1"
          value={selection}
          onValueChange={(v) => !readOnly && choose(v)}
          aria-label="Resolve"
        >
          {RESOLVE_CHOICES.map((c) => (
            <SegmentedControl.Item key={c.value} value={c.value}>
              {c.label}
            </SegmentedControl.Item>
          ))}
        </SegmentedControl.Root>
        {resolveNote && (
          <Text size="1" color="orange" role="status">
            {resolveNote}
          </Text>
        )}
        {resolve.length === 0 ? (
          <Flex direction="column">
            <Text size="2">当前为 Pass Through</Text>
            <Text size="1" color="gray">
              命中规则后继续使用原始请求出口，不额外改写目标地址。
            </Text>
          </Flex>
        ) : (
          resolve.map((action, i) => (
            <ActionCard
              key={action.id ?? `resolve-${i}`}
              action={action}
              index={null}
              stage="resolve"
              match={match}
              readOnly={readOnly}
              onChange={(next) => replace(action, next)}
              onDelete={() => remove(action)}
            />
          ))
        )}
      </section>
      {stageBlock("request")}
      {stageBlock("response")}
    </Flex>
  );
}
