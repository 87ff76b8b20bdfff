// When a rule applies: request addresses, and in the advanced mode port,
// method, query and headers.
import { Badge, Button, Flex, IconButton, Popover, Select, Text, TextField } from "@radix-ui/themes";
import { Cross2Icon, PlusIcon, QuestionMarkCircledIcon } from "@radix-ui/react-icons";
import { useEffect, useState } from "react";

import type { RuleMatchConfig, StringMatcherConfig, StringMatcherTypeConfig } from "../../platform/bindings";
import type { Rule } from "../model";
import { addAddresses, applyAddresses, configuredCount, hiddenAdvancedCount, matchToUrls } from "./model/addresses";
import { parsePortText, portToText } from "./model/checks";
import { applyTemplateNames, builtinConflicts, templateMismatch, wildcardCount } from "./model/matchers";
import { CommitField } from "./fields";

interface Props {
  rule: Rule;
  readOnly: boolean;
  onChange: (rule: Rule) => void;
}

const METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"];

function methodList(match: RuleMatchConfig): string[] {
  const v = match.method?.value;
  if (v === undefined || v === null) return [];
  return Array.isArray(v) ? v : [v];
}

function EntryTable({
  entries,
  onChange,
  kind,
  readOnly,
}: {
  entries: Record<string, StringMatcherConfig>;
  onChange: (next: Record<string, StringMatcherConfig> | null) => void;
  kind: "query" | "headers";
  readOnly: boolean;
}) {
  const list = Object.entries(entries);
  const put = (next: Array<[string, StringMatcherConfig]>) =>
    onChange(next.length === 0 ? null : Object.fromEntries(next));
  const noun = kind === "query" ? "参数" : "Header";
  return (
    <Flex direction="column" gap="1">
      {list.map(([key, m], index) => (
        <Flex key={index} gap="1" align="center">
          <CommitField
            label={`${noun}名 ${index + 1}`}
            value={key}
            disabled={readOnly}
            onCommit={(k) => put(list.map((e, i) => (i === index ? [k, e[1]] : e)))}
          />
          <Select.Root
            size="1"
            value={m.type === "regex" || m.type === "exists" ? m.type : "exact"}
            disabled={readOnly}
            onValueChange={(type) =>
              put(
                list.map((e, i) =>
                  i === index
                    ? [e[0], { type: type as StringMatcherTypeConfig, value: type === "exists" ? "" : e[1].value }]
                    : e,
                ),
              )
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
            onCommit={(value) => put(list.map((e, i) => (i === index ? [e[0], { ...e[1], value }] : e)))}
          />
          <IconButton
            size="1"
            variant="ghost"
            color="red"
            aria-label={`删除${noun} ${index + 1}`}
            disabled={readOnly}
            onClick={() => put(list.filter((_, i) => i !== index))}
          >
            <Cross2Icon />
          </IconButton>
        </Flex>
      ))}
      <Flex gap="2" align="center">
        <Button
          size="1"
          variant="soft"
          disabled={readOnly}
          onClick={() =>
            put([
              ...list,
              [
                kind === "query" ? `param_${list.length + 1}` : `Header-${list.length + 1}`,
                { type: "exact", value: "" },
              ],
            ])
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

function TemplatePanel({ rule, onApply, onClose }: { rule: Rule; onApply: (rule: Rule) => void; onClose: () => void }) {
  const count = wildcardCount(rule.match);
  const [names, setNames] = useState(() => Array.from({ length: count }, (_, i) => `var${i + 1}`));
  const preview = applyTemplateNames(rule, names);
  return (
    <Flex direction="column" gap="1" className="template-panel">
      <Text size="2" weight="bold">
        命名模板
      </Text>
      {names.map((name, i) => (
        <Flex key={i} gap="1" align="center">
          <Text size="1">{`$${i + 1}`}</Text>
          <TextField.Root
            size="1"
            aria-label={`模板名 ${i + 1}`}
            value={name}
            onChange={(e) => setNames(names.map((n, j) => (j === i ? e.target.value : n)))}
          />
        </Flex>
      ))}
      <Text size="1" color="gray">{`域名: ${(preview.match.domains ?? []).map((d) => d.value).join(", ")}`}</Text>
      <Text size="1" color="gray">{`路径: ${preview.match.path?.value ?? ""}`}</Text>
      <Flex gap="1">
        <Button size="1" onClick={() => onApply(preview)}>
          应用
        </Button>
        <Button size="1" variant="soft" color="gray" onClick={onClose}>
          取消
        </Button>
      </Flex>
    </Flex>
  );
}

export function MatcherEditor({ rule, readOnly, onChange }: Props) {
  const match = rule.match;
  const [advanced, setAdvanced] = useState(false);
  const [input, setInput] = useState("");
  const [editing, setEditing] = useState<number | null>(null);
  const [inputError, setInputError] = useState<string | null>(null);
  const [conflict, setConflict] = useState<string | null>(null);
  const [portText, setPortText] = useState(portToText(match.port));
  const [portError, setPortError] = useState<string | null>(null);
  const [templating, setTemplating] = useState(false);
  const { urls, hidden } = matchToUrls(match);
  // The field follows the port the addresses set.
  const portShown = portToText(match.port);
  useEffect(() => {
    setPortText(portShown);
    setPortError(null);
  }, [portShown]);

  const putMatch = (next: RuleMatchConfig) => {
    const error = builtinConflicts(next);
    if (error) {
      setConflict(error);
      return false;
    }
    setConflict(null);
    onChange({ ...rule, match: next });
    return true;
  };

  const putUrls = (list: string[]) => {
    const result = applyAddresses(match, list);
    if ("error" in result) {
      setInputError(result.error);
      return false;
    }
    return putMatch(result.match);
  };

  const submit = () => {
    const result = addAddresses(urls, input, editing);
    if (result.urls.length === urls.length && result.urls.every((u, i) => u === urls[i]) && result.error) {
      setInputError(result.error);
      return;
    }
    if (!putUrls(result.urls)) return;
    setInputError(result.error);
    setInput("");
    setEditing(null);
  };

  const commitPort = () => {
    const parsed = parsePortText(portText);
    if ("error" in parsed) {
      setPortError(parsed.error);
      return;
    }
    setPortError(null);
    const next = { ...match };
    if (parsed.port) next.port = parsed.port;
    else delete next.port;
    putMatch(next);
  };

  const hiddenCount = hiddenAdvancedCount(match);
  const stars = wildcardCount(match);
  const mismatch = templateMismatch(match);

  return (
    <Flex direction="column" gap="2" className="matcher-editor" data-testid="matcher-editor">
      <Flex justify="between" align="center">
        <Flex direction="column">
          <Text size="3" weight="bold">
            匹配条件
          </Text>
          <Text size="1" color="gray">
            WHEN - 定义触发规则的条件
          </Text>
        </Flex>
        <Flex gap="1" align="center">
          <Badge>{`${configuredCount(match)} 项已配置`}</Badge>
          {stars > 0 && <Badge color="purple">{`${stars} 个通配符`}</Badge>}
          <Button size="1" variant="soft" onClick={() => setAdvanced(!advanced)}>
            {advanced ? "简单模式" : "高级模式"}
          </Button>
        </Flex>
      </Flex>
      {!advanced && hiddenCount > 0 && (
        <Text size="1" color="gray">
          {`${hiddenCount} 个高级条件已隐藏`}
        </Text>
      )}
      <Flex gap="1" align="center" wrap="wrap">
        <Badge color="gray">支持通配符 * 与命名模板 {"{var}"}，路径变量可用于后续映射。</Badge>
        <Badge color="gray">支持换行、英文/中文逗号、分号批量导入。</Badge>
        <Popover.Root>
          <Popover.Trigger>
            <IconButton size="1" variant="ghost" aria-label="变量说明">
              <QuestionMarkCircledIcon />
            </IconButton>
          </Popover.Trigger>
          <Popover.Content size="1" maxWidth="360px">
            <Flex direction="column" gap="1">
              <Text size="1" weight="bold">
                Wildcard Variable
              </Text>
              <Text size="1">通配符变量，按位置用 $1 $2 引用</Text>
              <Text size="1" color="gray">
                https://*.example.com/api/* → MapRemote https://$1.test.local/$2
              </Text>
              <Text size="1" weight="bold">
                Template Variable
              </Text>
              <Text size="1">命名模板变量，用 $name 引用</Text>
              <Text size="1" color="gray">
                https://{"{env}"}.example.com/{"{path}"} → MapRemote https://$env.test.local/$path
              </Text>
            </Flex>
          </Popover.Content>
        </Popover.Root>
      </Flex>
      {hidden.length > 0 && (
        <Text size="1" color="orange">
          {`部分高级条件无法直接表示为 URL，请切换高级模式编辑：${hidden.join("、")}`}
        </Text>
      )}
      {!readOnly && (
        <Flex gap="1" align="center">
          <TextField.Root
            size="2"
            style={{ flex: 1 }}
            aria-label="请求地址输入"
            placeholder="https://api.example.com/v1/*"
            value={input}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                submit();
              } else if (e.key === "Escape" && editing !== null) {
                setEditing(null);
                setInput("");
              }
            }}
          />
          <Button size="2" onClick={submit}>
            {editing !== null ? "保存" : "添加"}
          </Button>
          {editing !== null && (
            <Button
              size="2"
              variant="soft"
              color="gray"
              onClick={() => {
                setEditing(null);
                setInput("");
              }}
            >
              取消
            </Button>
          )}
        </Flex>
      )}
      {inputError && (
        <Text size="1" color="red" role="alert">
          {inputError}
        </Text>
      )}
      {urls.length === 0 ? (
        <Text size="1" color="gray">
          还没有请求地址。输入 URL 后点击“添加”，即可新增多条匹配地址。
        </Text>
      ) : (
        <Flex direction="column" gap="1" role="list" aria-label="请求地址">
          {urls.map((url, index) => (
            <Flex key={url} role="listitem" gap="2" align="center" className="address-row" data-testid="address-row">
              <Text size="2" className="address-text" style={{ flex: 1 }}>
                {url}
              </Text>
              {!readOnly && (
                <>
                  <Button
                    size="1"
                    variant="ghost"
                    onClick={() => {
                      setEditing(index);
                      setInput(url);
                    }}
                  >
                    {editing === index ? "编辑中" : "编辑"}
                  </Button>
                  <IconButton
                    size="1"
                    variant="ghost"
                    color="red"
                    aria-label={`删除请求地址 ${url}`}
                    onClick={() => putUrls(urls.filter((_, i) => i !== index))}
                  >
                    <Cross2Icon />
                  </IconButton>
                </>
              )}
            </Flex>
          ))}
        </Flex>
      )}
      {mismatch && (
        <Text size="1" color="orange">
          {mismatch}
        </Text>
      )}
      {stars > 1 && !readOnly && !templating && (
        <Flex gap="2" align="center">
          <Text size="1" color="gray">
            {stars > 3 ? "通配符较多，建议转换为命名模板" : "可转换为命名模板以提高可读性"}
          </Text>
          <Button size="1" variant="soft" onClick={() => setTemplating(true)}>
            转换
          </Button>
        </Flex>
      )}
      {templating && (
        <TemplatePanel
          rule={rule}
          onClose={() => setTemplating(false)}
          onApply={(next) => {
            setTemplating(false);
            const error = builtinConflicts(next.match);
            if (error) setConflict(error);
            else onChange(next);
          }}
        />
      )}
      {advanced && (
        <Flex direction="column" gap="3" className="matcher-advanced">
          <Flex direction="column" gap="1">
            <Text size="2" weight="medium">
              端口
            </Text>
            <TextField.Root
              size="1"
              aria-label="端口"
              placeholder="80, 443-8080, 3000"
              value={portText}
              disabled={readOnly}
              onChange={(e) => setPortText(e.target.value)}
              onBlur={commitPort}
              onKeyDown={(e) => e.key === "Enter" && (e.target as HTMLInputElement).blur()}
            />
            <Text size="1" color="gray">
              支持单端口、范围和列表。
            </Text>
            {portError && (
              <Text size="1" color="red" role="alert">
                {portError}
              </Text>
            )}
          </Flex>
          <Flex direction="column" gap="1">
            <Text size="2" weight="medium">
              方法
            </Text>
            <Flex gap="1" wrap="wrap">
              {METHODS.map((m) => {
                const selected = methodList(match);
                const on = selected.includes(m);
                return (
                  <Button
                    key={m}
                    size="1"
                    variant={on ? "solid" : "outline"}
                    aria-pressed={on}
                    disabled={readOnly}
                    onClick={() => {
                      const list = on ? selected.filter((x) => x !== m) : [...selected, m];
                      const next = { ...match };
                      if (list.length === 0) delete next.method;
                      else if (list.length === 1) next.method = { type: "single", value: list[0]! };
                      else next.method = { type: "list", value: list };
                      putMatch(next);
                    }}
                  >
                    {m}
                  </Button>
                );
              })}
            </Flex>
          </Flex>
          <Flex direction="column" gap="1">
            <Text size="2" weight="medium">
              Query
            </Text>
            <EntryTable
              kind="query"
              entries={match.query ?? {}}
              readOnly={readOnly}
              onChange={(query) => {
                const next = { ...match };
                if (query) next.query = query;
                else delete next.query;
                putMatch(next);
              }}
            />
          </Flex>
          <Flex direction="column" gap="1">
            <Text size="2" weight="medium">
              Headers
            </Text>
            <EntryTable
              kind="headers"
              entries={match.headers ?? {}}
              readOnly={readOnly}
              onChange={(headers) => {
                const next = { ...match };
                if (headers) next.headers = headers;
                else delete next.headers;
                putMatch(next);
              }}
            />
          </Flex>
        </Flex>
      )}
      {conflict && (
        <Text size="1" color="red" role="alert">
          {conflict}
        </Text>
      )}
    </Flex>
  );
}
