// The form of one action, chosen by its type.
import { Badge, Button, Flex, IconButton, SegmentedControl, Select, Switch, Tabs, Text } from "@radix-ui/themes";
import { Cross2Icon, PlusIcon } from "@radix-ui/react-icons";

import type {
  BreakpointCondition,
  BreakpointOperator,
  JsonPatchOperationConfig,
  ModifyRequestOperationConfig,
  ModifyResponseOperationConfig,
  RuleMatchConfig,
} from "../../platform/bindings";
import { invokeDirect } from "../../platform/commands";
import type { ActionOf, RuleAction, Stage } from "../model";
import {
  OPERATION_LABELS,
  REQUEST_OPERATION_ORDER,
  RESPONSE_OPERATION_ORDER,
  clampBreakpointTimeout,
  clampPort,
  newOperation,
  sortOperations,
} from "./model/actions";
import { ruleVariables, undefinedVariables } from "./model/matchers";
import { CommitField, Field, PairList, StringList, SuggestField, numberOr } from "./fields";
import type { Pair, Suggestion, SuggestionSet } from "./fields";
import { JsonContentEditor } from "./JsonContentEditor";
import { CONTENT_TYPES, HEADER_NAMES, HEADER_VALUES, STATUS_CODES, reasonPhrase } from "../../models/httpSuggestions";
import { VariableInput } from "./VariableInput";

interface Props<A extends RuleAction = RuleAction> {
  action: A;
  onChange: (action: RuleAction) => void;
  stage: Stage;
  match: RuleMatchConfig;
  readOnly: boolean;
}

const HEADER_NAME_SET: SuggestionSet = {
  options: HEADER_NAMES.map(([name, detail]) => ({ value: name, label: name, detail })),
  emptyText: "未找到匹配的 Header",
};
const headerValues = (key: string): SuggestionSet | undefined => {
  const values = HEADER_VALUES[key.trim().toLowerCase()];
  return values ? { options: values.map((v) => ({ value: v, label: v })), emptyText: "未找到匹配的值" } : undefined;
};
const MIME_OPTIONS: Suggestion[] = CONTENT_TYPES.map((v) => ({ value: v, label: v }));
const STATUS_OPTIONS: Suggestion[] = STATUS_CODES.map(([code, reason]) => ({
  value: String(code),
  label: `${code} ${reason}`,
}));
export const DEFAULT_CONTENT = JSON.stringify({ Hello: "Vantrel" }, null, 2);

function UndefinedWarning({ text, match }: { text: string; match: RuleMatchConfig }) {
  const unknown = undefinedVariables(text, match);
  if (unknown.length === 0) return null;
  return (
    <Text size="1" color="orange" role="alert">
      {`未定义变量: ${unknown.join(", ")}`}
    </Text>
  );
}

function headersToPairs(headers: Record<string, string> | null | undefined): Pair[] {
  return Object.entries(headers ?? {}).map(([key, value]) => ({ key, value }));
}
function pairsToHeaders(pairs: readonly Pair[]): Record<string, string> | undefined {
  if (pairs.length === 0) return undefined;
  return Object.fromEntries(pairs.map((p) => [p.key, p.value]));
}

// A status code typed or picked from the list; picking hands over its reason phrase too.
function StatusSelect({
  value,
  onChange,
  min,
  label,
  disabled,
}: {
  value: number | null | undefined;
  onChange: (code: number | null) => void;
  min: number;
  label: string;
  disabled: boolean;
}) {
  const read = (text: string) => {
    const n = Number(text.trim());
    return text.trim() === "" || !Number.isInteger(n) ? null : n;
  };
  return (
    <SuggestField
      label={label}
      value={value === null || value === undefined ? "" : String(value)}
      options={STATUS_OPTIONS.filter((o) => Number(o.value) >= min)}
      emptyText="未找到匹配的状态码"
      disabled={disabled}
      onCommit={(text) => onChange(read(text))}
      onPick={(item) => onChange(Number(item.value))}
    />
  );
}

function MapRemoteForm({ action, onChange, match, readOnly }: Props<ActionOf<"map_remote">>) {
  const variables = ruleVariables(match);
  return (
    <Flex direction="column" gap="2">
      <Field label="目标地址">
        <VariableInput
          label="目标地址"
          address
          value={action.target ?? ""}
          variables={variables}
          disabled={readOnly}
          placeholder="https://example.com/$1"
          onCommit={(target) => onChange({ ...action, target })}
        />
        <UndefinedWarning text={action.target ?? ""} match={match} />
      </Field>
      <Text size="1" weight="medium">
        转发选项
      </Text>
      <Flex gap="4" align="center">
        <Text as="label" size="1">
          <Flex gap="1" align="center">
            <Switch
              size="1"
              checked={action.followRedirects ?? true}
              disabled={readOnly}
              onCheckedChange={(followRedirects) => onChange({ ...action, followRedirects })}
            />
            跟随重定向
          </Flex>
        </Text>
        <Field label="超时(ms)" hint="默认 10000">
          <CommitField
            label="超时(ms)"
            value={String(action.timeoutMs ?? 10000)}
            disabled={readOnly}
            onCommit={(t) => onChange({ ...action, timeoutMs: Math.round(numberOr(t, 10000)) })}
          />
        </Field>
      </Flex>
    </Flex>
  );
}

async function choosePath(directory: boolean): Promise<string | null> {
  try {
    const chosen = await invokeDirect<string | string[] | null>("plugin:dialog|open", {
      options: { directory, multiple: false },
    });
    return Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
  } catch (error) {
    console.error("选择文件失败", error);
    return null;
  }
}

function MapLocalForm({ action, onChange, match, readOnly }: Props<ActionOf<"forward">>) {
  const variables = ruleVariables(match);
  const headers = (
    <Field label="响应头">
      <PairList
        pairs={headersToPairs(action.headers)}
        onChange={(pairs) => {
          const next = { ...action };
          const value = pairsToHeaders(pairs);
          if (value) next.headers = value;
          else delete next.headers;
          onChange(next);
        }}
        keyLabel="Header"
        valueLabel="Value"
        addLabel="添加"
        newKey={(n) => `header_${n + 1}`}
        disabled={readOnly}
        keySuggestions={HEADER_NAME_SET}
        valueSuggestions={headerValues}
      />
    </Field>
  );
  const pathField = (directory: boolean) => (
    <Field
      label={directory ? "目录路径" : "文件路径"}
      hint={directory ? "自动拼接请求路径，支持变量: $1/$2/$3 或 $var" : "支持变量: $1/$2/$3 或 $var"}
    >
      <Flex gap="1" align="center">
        <VariableInput
          label={directory ? "目录路径" : "文件路径"}
          value={action.filePath ?? ""}
          variables={variables}
          disabled={readOnly}
          onCommit={(filePath) => onChange({ ...action, filePath })}
        />
        <Button
          size="1"
          variant="soft"
          disabled={readOnly}
          onClick={() => void choosePath(directory).then((filePath) => filePath && onChange({ ...action, filePath }))}
        >
          选择
        </Button>
      </Flex>
      <UndefinedWarning text={action.filePath ?? ""} match={match} />
    </Field>
  );
  return (
    <Tabs.Root
      value={action.subType}
      onValueChange={(subType) => {
        const next: ActionOf<"forward"> = { ...action, subType };
        if (subType === "content" && !next.content) next.content = DEFAULT_CONTENT;
        onChange(next);
      }}
    >
      <Tabs.List size="1">
        <Tabs.Trigger value="local_file" disabled={readOnly}>
          本地文件
        </Tabs.Trigger>
        <Tabs.Trigger value="local_dir" disabled={readOnly}>
          本地目录
        </Tabs.Trigger>
        <Tabs.Trigger value="content" disabled={readOnly}>
          静态内容
        </Tabs.Trigger>
      </Tabs.List>
      <Flex direction="column" gap="2" pt="2">
        {action.subType === "local_file" && (
          <>
            {pathField(false)}
            <Flex gap="2">
              <Field label="状态码">
                <StatusSelect
                  label="状态码"
                  min={100}
                  value={action.statusCode ?? 200}
                  disabled={readOnly}
                  onChange={(statusCode) => onChange({ ...action, statusCode })}
                />
              </Field>
              <Field label="MIME 类型">
                <SuggestField
                  label="MIME 类型"
                  value={action.mimeType ?? ""}
                  placeholder="auto (自动检测)"
                  disabled={readOnly}
                  options={MIME_OPTIONS}
                  emptyText="未找到匹配的 MIME 类型"
                  onCommit={(mime) => {
                    const next = { ...action };
                    if (mime.trim() === "") delete next.mimeType;
                    else next.mimeType = mime.trim();
                    onChange(next);
                  }}
                />
              </Field>
            </Flex>
          </>
        )}
        {action.subType === "local_dir" && pathField(true)}
        {action.subType === "content" && (
          <Field label="静态内容">
            <JsonContentEditor
              label="静态内容"
              value={action.content ?? DEFAULT_CONTENT}
              readOnly={readOnly}
              onCommit={(content) => onChange({ ...action, content })}
            />
          </Field>
        )}
        {headers}
      </Flex>
    </Tabs.Root>
  );
}

function RejectForm({ action, onChange, readOnly }: Props<ActionOf<"reject">>) {
  const mode = action.mode ?? "response";
  return (
    <Flex direction="column" gap="2">
      <Field label="拒绝方式">
        <SegmentedControl.Root
          size="1"
          value={mode}
          onValueChange={(m) => !readOnly && onChange({ ...action, mode: m as "response" | "network_error" })}
        >
          <SegmentedControl.Item value="response">Reject Response</SegmentedControl.Item>
          <SegmentedControl.Item value="network_error">Network Error</SegmentedControl.Item>
        </SegmentedControl.Root>
      </Field>
      {mode === "response" ? (
        <Flex gap="2">
          <Field label="状态码">
            <StatusSelect
              label="状态码"
              min={400}
              value={action.status}
              disabled={readOnly}
              onChange={(code) => {
                if (code === null) onChange({ ...action, status: 403 });
                else {
                  const reason = reasonPhrase(code);
                  onChange({ ...action, status: code, ...(reason ? { reason } : {}) });
                }
              }}
            />
          </Field>
          <Field label="拒绝原因">
            <CommitField
              label="拒绝原因"
              value={action.reason ?? ""}
              disabled={readOnly}
              onCommit={(reason) => {
                const next = { ...action };
                if (reason.trim() === "") delete next.reason;
                else next.reason = reason;
                onChange(next);
              }}
            />
          </Field>
        </Flex>
      ) : (
        <Text size="1" color="gray">
          当前会直接触发网络错误，不返回 HTTP 状态码，也不会附带拒绝原因。
        </Text>
      )}
    </Flex>
  );
}

function DnsForm({ action, onChange, readOnly }: Props<ActionOf<"dns_resolve">>) {
  const custom = action.mode === "custom";
  return (
    <Flex direction="column" gap="2">
      <Field
        label="DNS 解析阶段"
        hint={
          custom
            ? "命中规则后，对当前请求实际目标 host 生效，仅填写要解析到的 IP"
            : "不改写结果，仅提示优先级：环境 DNS > 全局 DNS > 系统 DNS"
        }
      >
        <SegmentedControl.Root
          size="1"
          value={custom ? "custom" : "default"}
          onValueChange={(m) => {
            if (readOnly) return;
            if (m === "custom") onChange({ ...action, mode: "custom" });
            else {
              const next = { ...action, mode: "default" as const };
              delete next.ip;
              onChange(next);
            }
          }}
        >
          <SegmentedControl.Item value="default">默认</SegmentedControl.Item>
          <SegmentedControl.Item value="custom">自定义 DNS</SegmentedControl.Item>
        </SegmentedControl.Root>
      </Field>
      {custom && (
        <Field label="IP" hint="命中规则后优先使用该 IP，优先级高于环境 DNS、全局 DNS 和系统 DNS。">
          <CommitField
            label="IP"
            value={action.ip ?? ""}
            disabled={readOnly}
            placeholder="127.0.0.1"
            onCommit={(ip) => onChange({ ...action, ip: ip.trim() })}
          />
        </Field>
      )}
    </Flex>
  );
}

function UpstreamForm({ action, onChange, readOnly }: Props<ActionOf<"select_upstream_proxy">>) {
  return (
    <Flex direction="column" gap="2">
      <Flex gap="1">
        <Badge>{`协议: ${action.proxyType}`}</Badge>
        <Badge>{`Host: ${action.host || "-"}`}</Badge>
        <Badge>{`Port: ${action.port}`}</Badge>
      </Flex>
      <Field label="代理协议">
        <SegmentedControl.Root
          size="1"
          value={action.proxyType}
          onValueChange={(t) => !readOnly && onChange({ ...action, proxyType: t as "Http" | "Https" | "Socks5" })}
        >
          <SegmentedControl.Item value="Http">HTTP</SegmentedControl.Item>
          <SegmentedControl.Item value="Https">HTTPS</SegmentedControl.Item>
          <SegmentedControl.Item value="Socks5">SOCKS5</SegmentedControl.Item>
        </SegmentedControl.Root>
      </Field>
      <Flex gap="2">
        <Field label="代理域名 / IP">
          <CommitField
            label="代理域名 / IP"
            value={action.host}
            disabled={readOnly}
            onCommit={(host) => onChange({ ...action, host: host.trim() })}
          />
        </Field>
        <Field label="端口">
          <CommitField
            label="端口"
            value={String(action.port)}
            disabled={readOnly}
            onCommit={(t) => onChange({ ...action, port: clampPort(t) })}
          />
        </Field>
      </Flex>
      <Field label="代理认证" hint="当上游代理需要 Basic 用户名密码时开启。">
        <Switch
          size="1"
          aria-label="代理认证"
          checked={Boolean(action.auth)}
          disabled={readOnly}
          onCheckedChange={(on) => {
            const next = { ...action };
            if (on) next.auth = { username: "", password: "" };
            else delete next.auth;
            onChange(next);
          }}
        />
      </Field>
      {action.auth && (
        <Flex gap="2">
          <Field label="用户名">
            <CommitField
              label="用户名"
              value={action.auth.username}
              disabled={readOnly}
              onCommit={(username) => onChange({ ...action, auth: { ...action.auth!, username } })}
            />
          </Field>
          <Field label="密码">
            <CommitField
              label="密码"
              type="password"
              value={action.auth.password}
              disabled={readOnly}
              onCommit={(password) => onChange({ ...action, auth: { ...action.auth!, password } })}
            />
          </Field>
        </Flex>
      )}
      <Field label="TLS 校验" hint="HTTPS 代理证书异常时可临时关闭严格校验，仅建议用于测试环境。">
        <Switch
          size="1"
          aria-label="TLS 校验"
          checked={action.tlsInsecure ?? false}
          disabled={readOnly || action.proxyType !== "Https"}
          onCheckedChange={(tlsInsecure) => onChange({ ...action, tlsInsecure })}
        />
      </Field>
    </Flex>
  );
}

function DelayForm({ action, onChange, readOnly }: Props<ActionOf<"delay_request"> | ActionOf<"delay_response">>) {
  const word = action.type === "delay_request" ? "请求" : "响应";
  const range = typeof action.delayMs !== "number";
  const d = action.delayMs;
  return (
    <Flex direction="column" gap="2">
      <Text size="1" color="gray">
        {action.type === "delay_request"
          ? "命中规则后会先等待，再把请求发送到最终出口。"
          : "命中规则后会先等待，再把响应回传给客户端。"}
      </Text>
      <SegmentedControl.Root
        size="1"
        value={range ? "range" : "fixed"}
        onValueChange={(v) =>
          !readOnly && onChange({ ...action, delayMs: v === "range" ? { min: 100, max: 500 } : 500 })
        }
      >
        <SegmentedControl.Item value="fixed">固定延迟</SegmentedControl.Item>
        <SegmentedControl.Item value="range">随机范围</SegmentedControl.Item>
      </SegmentedControl.Root>
      {typeof d === "number" ? (
        <Field label={`${word}延迟时间 (ms)`}>
          <CommitField
            label={`${word}延迟时间 (ms)`}
            value={String(d)}
            disabled={readOnly}
            onCommit={(t) => onChange({ ...action, delayMs: Math.round(numberOr(t, 0)) })}
          />
        </Field>
      ) : (
        <Flex gap="2">
          <Field label={`最小 ${word}延迟 (ms)`}>
            <CommitField
              label={`最小 ${word}延迟 (ms)`}
              value={String(d.min)}
              disabled={readOnly}
              onCommit={(t) => onChange({ ...action, delayMs: { ...d, min: Math.round(numberOr(t, 0)) } })}
            />
          </Field>
          <Field label={`最大 ${word}延迟 (ms)`}>
            <CommitField
              label={`最大 ${word}延迟 (ms)`}
              value={String(d.max)}
              disabled={readOnly}
              onCommit={(t) => onChange({ ...action, delayMs: { ...d, max: Math.round(numberOr(t, 0)) } })}
            />
          </Field>
        </Flex>
      )}
    </Flex>
  );
}

const RATE_PRESETS = [
  { label: "高速4G", max: 10000, burst: 20000 },
  { label: "低速4G", max: 3000, burst: 6000 },
  { label: "3G", max: 384, burst: 768 },
];

function RateLimitForm({ action, onChange, stage, readOnly }: Props<ActionOf<"rate_limit">>) {
  const key = stage === "response" ? "responseSpeed" : "requestSpeed";
  const other = stage === "response" ? "requestSpeed" : "responseSpeed";
  const speed = action[key] ?? null;
  const offline = action.mode === "offline";
  const throttle = (next: { max: number; burst?: number | null } | null) => {
    const out: ActionOf<"rate_limit"> = { ...action, mode: "throttle" };
    delete out[other];
    if (next) out[key] = next;
    else delete out[key];
    onChange(out);
  };
  return (
    <Flex direction="column" gap="2">
      <Flex gap="1" wrap="wrap">
        {RATE_PRESETS.map((p) => (
          <Button
            key={p.label}
            size="1"
            disabled={readOnly}
            variant={!offline && speed?.max === p.max && speed?.burst === p.burst ? "solid" : "soft"}
            onClick={() => throttle({ max: p.max, burst: p.burst })}
          >
            {p.label}
          </Button>
        ))}
        <Button
          size="1"
          disabled={readOnly}
          variant={offline ? "solid" : "soft"}
          onClick={() => onChange({ ...action, mode: "offline", [key]: speed ?? { max: 1000, burst: 2000 } })}
        >
          离线
        </Button>
        <Button size="1" color="gray" variant="soft" disabled={readOnly} onClick={() => throttle(null)}>
          清空
        </Button>
      </Flex>
      <Flex gap="2">
        <Field label="最大 (kbps)">
          <CommitField
            label="最大 (kbps)"
            value={speed ? String(speed.max) : ""}
            disabled={readOnly || offline}
            onCommit={(t) =>
              t.trim() === "" ? throttle(null) : throttle({ ...(speed ?? {}), max: Math.round(numberOr(t, 0)) })
            }
          />
        </Field>
        <Field label="突发 (kbps)">
          <CommitField
            label="突发 (kbps)"
            value={speed?.burst !== null && speed?.burst !== undefined ? String(speed.burst) : ""}
            disabled={readOnly || offline}
            onCommit={(t) => {
              const base = { max: speed?.max ?? 0 };
              throttle(t.trim() === "" ? base : { ...base, burst: Math.round(numberOr(t, 0)) });
            }}
          />
        </Field>
      </Flex>
      {offline && (
        <Text size="1" color="orange">
          {stage === "response"
            ? "该动作会在响应阶段中断传输，模拟下载中断或离线。"
            : "该动作会在代理侧直接返回 503，不连接目标服务器。"}
        </Text>
      )}
    </Flex>
  );
}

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

function BreakpointForm({ action, onChange, stage, readOnly }: Props<ActionOf<"breakpoint">>) {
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

type AnyOp = ModifyRequestOperationConfig | ModifyResponseOperationConfig;
const METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"];

function patchValueText(value: unknown): string {
  return typeof value === "string" ? value : JSON.stringify(value);
}
type PatchValue = Extract<JsonPatchOperationConfig, { op: "set" }>["value"];
// A value that parses as JSON is that JSON, anything else the text itself.
function parsePatchValue(text: string): PatchValue {
  try {
    return JSON.parse(text) as PatchValue;
  } catch {
    return text;
  }
}

function OperationForm({ op, onChange, readOnly }: { op: AnyOp; onChange: (op: AnyOp) => void; readOnly: boolean }) {
  switch (op.type) {
    case "rewrite_request_target":
      // The path travels as the operation's `url`: a path keeps the request's scheme and host.
      return (
        <Flex gap="2" align="start">
          <Field label="Method">
            <Select.Root
              size="1"
              value={op.method ?? "follow"}
              disabled={readOnly}
              onValueChange={(m) => {
                const next = { ...op };
                if (m === "follow") delete next.method;
                else next.method = m;
                onChange(next);
              }}
            >
              <Select.Trigger aria-label="Method" />
              <Select.Content>
                <Select.Item value="follow">Follow Request</Select.Item>
                {METHODS.map((m) => (
                  <Select.Item key={m} value={m}>
                    {m}
                  </Select.Item>
                ))}
              </Select.Content>
            </Select.Root>
          </Field>
          <Field label="Path">
            <CommitField
              label="Path"
              value={op.url ?? ""}
              disabled={readOnly}
              placeholder="/new/path?x=1"
              onCommit={(url) => {
                const next = { ...op };
                if (url.trim() === "") delete next.url;
                else next.url = url.trim();
                onChange(next);
              }}
            />
          </Field>
        </Flex>
      );
    case "rewrite_response_status":
      return (
        <Flex direction="column" gap="2">
          <Flex gap="2">
            <Field label="Status Code">
              <StatusSelect
                label="Status Code"
                min={100}
                value={op.statusCode}
                disabled={readOnly}
                onChange={(code) => {
                  const reason = code !== null ? reasonPhrase(code) : undefined;
                  onChange({ ...op, statusCode: code, ...(reason ? { statusMessage: reason } : {}) });
                }}
              />
            </Field>
            <Field label="Status Message">
              <CommitField
                label="Status Message"
                value={op.statusMessage ?? ""}
                disabled={readOnly}
                onCommit={(statusMessage) => onChange({ ...op, statusMessage })}
              />
            </Field>
          </Flex>
          <Text size="1" color="gray">
            状态消息仅在 HTTP/1 响应中生效，HTTP/2 只会使用状态码。
          </Text>
        </Flex>
      );
    case "set_request_headers":
    case "set_response_headers":
      return (
        <PairList
          pairs={op.entries}
          onChange={(entries) => onChange({ ...op, entries })}
          keyLabel="Header"
          valueLabel="Value"
          addLabel="添加一行"
          newKey={() => ""}
          disabled={readOnly}
          keySuggestions={HEADER_NAME_SET}
          valueSuggestions={headerValues}
        />
      );
    case "remove_request_headers":
    case "remove_response_headers":
      return (
        <StringList
          items={op.keys}
          onChange={(keys) => onChange({ ...op, keys })}
          label="Header Name"
          addLabel="添加 Header"
          disabled={readOnly}
        />
      );
    case "rename_request_headers":
    case "rename_response_headers":
      return (
        <PairList
          pairs={op.entries.map((e) => ({ key: e.oldKey, value: e.newKey }))}
          onChange={(pairs) => onChange({ ...op, entries: pairs.map((p) => ({ oldKey: p.key, newKey: p.value })) })}
          keyLabel="Old Key"
          valueLabel="New Key"
          addLabel="添加重命名规则"
          newKey={() => ""}
          disabled={readOnly}
        />
      );
    case "replace_request_body":
    case "replace_response_body":
      return (
        <Flex direction="column" gap="2">
          <SegmentedControl.Root
            size="1"
            value={op.bodyType}
            onValueChange={(bodyType) => {
              if (readOnly) return;
              if (bodyType === "json") onChange({ ...op, bodyType, contentType: "application/json" });
              else if (bodyType === "x-www-form-urlencoded")
                onChange({
                  ...op,
                  bodyType,
                  contentType: "application/x-www-form-urlencoded",
                  formEntries: op.formEntries ?? [],
                });
              else onChange({ ...op, bodyType: "raw" });
            }}
          >
            <SegmentedControl.Item value="json">JSON</SegmentedControl.Item>
            <SegmentedControl.Item value="raw">Raw</SegmentedControl.Item>
            <SegmentedControl.Item value="x-www-form-urlencoded">x-www-form-urlencoded</SegmentedControl.Item>
          </SegmentedControl.Root>
          {op.bodyType === "x-www-form-urlencoded" ? (
            <PairList
              pairs={op.formEntries ?? []}
              onChange={(formEntries) =>
                onChange({
                  ...op,
                  formEntries,
                  content: formEntries
                    .map((e) => `${encodeURIComponent(e.key)}=${encodeURIComponent(e.value)}`)
                    .join("&"),
                })
              }
              keyLabel="Key"
              valueLabel="Value"
              addLabel="添加一行"
              newKey={() => ""}
              disabled={readOnly}
            />
          ) : op.bodyType === "json" ? (
            <JsonContentEditor
              label="Body"
              value={op.content}
              readOnly={readOnly}
              onCommit={(content) => onChange({ ...op, content })}
            />
          ) : (
            <textarea
              aria-label="Body"
              className="raw-body"
              defaultValue={op.content}
              disabled={readOnly}
              onBlur={(e) => e.target.value !== op.content && onChange({ ...op, content: e.target.value })}
            />
          )}
          <Field label="Content-Type">
            <SuggestField
              label="Content-Type"
              value={op.contentType ?? ""}
              disabled={readOnly}
              options={MIME_OPTIONS}
              emptyText="未找到匹配的 MIME 类型"
              onCommit={(contentType) => onChange({ ...op, contentType })}
            />
          </Field>
        </Flex>
      );
    case "patch_json_request_body":
    case "patch_json_response_body": {
      const set = (index: number, next: JsonPatchOperationConfig) =>
        onChange({ ...op, operations: op.operations.map((o, i) => (i === index ? next : o)) });
      return (
        <Flex direction="column" gap="1">
          {op.operations.map((o, index) => {
            const path = o.op === "rename" ? o.from : o.path;
            return (
              <Flex key={index} gap="1" align="center">
                <Select.Root
                  size="1"
                  value={o.op}
                  disabled={readOnly}
                  onValueChange={(kind) => {
                    if (kind === "rename") set(index, { op: "rename", from: path, to: "$." });
                    else if (kind === "remove") set(index, { op: "remove", path });
                    else set(index, { op: "set", path, value: "" });
                  }}
                >
                  <Select.Trigger aria-label={`Patch ${index + 1}`} />
                  <Select.Content>
                    <Select.Item value="set">set</Select.Item>
                    <Select.Item value="remove">remove</Select.Item>
                    <Select.Item value="rename">rename</Select.Item>
                  </Select.Content>
                </Select.Root>
                {o.op === "rename" ? (
                  <>
                    <CommitField
                      label={`From ${index + 1}`}
                      value={o.from}
                      disabled={readOnly}
                      onCommit={(from) => set(index, { ...o, from })}
                    />
                    <CommitField
                      label={`To ${index + 1}`}
                      value={o.to}
                      disabled={readOnly}
                      onCommit={(to) => set(index, { ...o, to })}
                    />
                  </>
                ) : (
                  <>
                    <CommitField
                      label={`JSON Path ${index + 1}`}
                      value={o.path}
                      disabled={readOnly}
                      onCommit={(p) => set(index, { ...o, path: p })}
                    />
                    {o.op === "set" && (
                      <CommitField
                        label={`Value ${index + 1}`}
                        value={patchValueText(o.value)}
                        disabled={readOnly}
                        onCommit={(t) => set(index, { ...o, value: parsePatchValue(t) })}
                      />
                    )}
                  </>
                )}
                <IconButton
                  size="1"
                  variant="ghost"
                  color="red"
                  aria-label={`删除 Patch ${index + 1}`}
                  disabled={readOnly}
                  onClick={() => onChange({ ...op, operations: op.operations.filter((_, i) => i !== index) })}
                >
                  <Cross2Icon />
                </IconButton>
              </Flex>
            );
          })}
          <div>
            <Button
              size="1"
              variant="soft"
              disabled={readOnly}
              onClick={() =>
                onChange({ ...op, operations: [...op.operations, { op: "set", path: "$.data", value: "" }] })
              }
            >
              <PlusIcon />
              添加 JSON Patch
            </Button>
          </div>
        </Flex>
      );
    }
    case "text_replace_request_body":
    case "text_replace_response_body":
      return (
        <Flex direction="column" gap="2">
          <Flex gap="2">
            <Field label="Find">
              <CommitField
                label="Find"
                value={op.find}
                disabled={readOnly}
                onCommit={(find) => onChange({ ...op, find })}
              />
            </Field>
            <Field label="Replace">
              <CommitField
                label="Replace"
                value={op.replace}
                disabled={readOnly}
                onCommit={(replace) => onChange({ ...op, replace })}
              />
            </Field>
          </Flex>
          <Field label="Use Regex" hint="启用后按正则表达式匹配。">
            <Switch
              size="1"
              aria-label="Use Regex"
              checked={op.useRegex ?? false}
              disabled={readOnly}
              onCheckedChange={(useRegex) => onChange({ ...op, useRegex })}
            />
          </Field>
          <Field label="Replace All" hint="关闭后只替换第一个匹配项。">
            <Switch
              size="1"
              aria-label="Replace All"
              checked={op.replaceAll ?? true}
              disabled={readOnly}
              onCheckedChange={(replaceAll) => onChange({ ...op, replaceAll })}
            />
          </Field>
        </Flex>
      );
  }
}

function ModifyForm({ action, onChange, readOnly }: Props<ActionOf<"modify_request"> | ActionOf<"modify_response">>) {
  const request = action.type === "modify_request";
  const operations = (action.operations ?? []) as AnyOp[];
  const order: readonly string[] = request ? REQUEST_OPERATION_ORDER : RESPONSE_OPERATION_ORDER;
  const missing = order.filter((t) => !operations.some((op) => op.type === t));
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

export function ActionEditor(props: Props) {
  const { action } = props;
  switch (action.type) {
    case "map_remote":
      return <MapRemoteForm {...props} action={action} />;
    case "forward":
      return <MapLocalForm {...props} action={action} />;
    case "reject":
      return <RejectForm {...props} action={action} />;
    case "dns_resolve":
      return <DnsForm {...props} action={action} />;
    case "select_upstream_proxy":
      return <UpstreamForm {...props} action={action} />;
    case "delay_request":
    case "delay_response":
      return <DelayForm {...props} action={action} />;
    case "rate_limit":
      return <RateLimitForm {...props} action={action} />;
    case "breakpoint":
      return <BreakpointForm {...props} action={action} />;
    case "modify_request":
    case "modify_response":
      return <ModifyForm {...props} action={action} />;
  }
}
