// What the action forms share: the props every form takes, the header, MIME
// and status suggestions, the warning for unknown variables, the status field,
// and the local path field with its file or folder chooser.
import { Button, Flex, Text } from "@radix-ui/themes";

import type { RuleMatchConfig } from "../../../platform/bindings";
import { runDirect } from "../../../platform/commands";
import { openDialog } from "../../../platform/shell";
import { CONTENT_TYPES, HEADER_NAMES, HEADER_VALUES, STATUS_CODES } from "../../../models/httpSuggestions";
import type { RuleAction, Stage } from "../../model";
import { Field, SuggestField } from "../fields";
import type { Pair, Suggestion, SuggestionSet } from "../fields";
import { undefinedVariables } from "../model/matchers";
import type { VariableInfo } from "../model/matchers";
import { VariableInput } from "../VariableInput";

export interface ActionFormProps<A extends RuleAction = RuleAction> {
  action: A;
  onChange: (action: RuleAction) => void;
  stage: Stage;
  match: RuleMatchConfig;
  readOnly: boolean;
}

export const HEADER_NAME_SET: SuggestionSet = {
  options: HEADER_NAMES.map(([name, detail]) => ({ value: name, label: name, detail })),
  emptyText: "未找到匹配的 Header",
};
export const headerValues = (key: string): SuggestionSet | undefined => {
  const values = HEADER_VALUES[key.trim().toLowerCase()];
  return values ? { options: values.map((v) => ({ value: v, label: v })), emptyText: "未找到匹配的值" } : undefined;
};
export const MIME_OPTIONS: Suggestion[] = CONTENT_TYPES.map((v) => ({ value: v, label: v }));
const STATUS_OPTIONS: Suggestion[] = STATUS_CODES.map(([code, reason]) => ({
  value: String(code),
  label: `${code} ${reason}`,
}));
export const DEFAULT_CONTENT = JSON.stringify({ Hello: "Vantrel" }, null, 2);

export function UndefinedWarning({ text, match }: { text: string; match: RuleMatchConfig }) {
  const unknown = undefinedVariables(text, match);
  if (unknown.length === 0) return null;
  return (
    <Text size="1" color="orange" role="alert">
      {`未定义变量: ${unknown.join(", ")}`}
    </Text>
  );
}

export function headersToPairs(headers: Record<string, string> | null | undefined): Pair[] {
  return Object.entries(headers ?? {}).map(([key, value]) => ({ key, value }));
}
export function pairsToHeaders(pairs: readonly Pair[]): Record<string, string> | undefined {
  if (pairs.length === 0) return undefined;
  return Object.fromEntries(pairs.map((p) => [p.key, p.value]));
}

// A status code typed or picked from the list; picking hands over its reason phrase too.
export function StatusSelect({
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

// The shell's chooser for one file or folder: its path, or null when the
// user cancelled or the chooser failed (which only the console hears of).
async function choosePath(directory: boolean): Promise<string | null> {
  const chosen = await runDirect(openDialog({ directory, multiple: false }), {
    fallback: "选择文件失败",
    report: "console",
  });
  if (chosen === undefined) return null;
  return Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
}

// A local file or folder path, typed with variables or picked with the chooser.
export function PathField({
  directory,
  value,
  variables,
  match,
  readOnly,
  onCommit,
}: {
  directory: boolean;
  value: string;
  variables: readonly VariableInfo[];
  match: RuleMatchConfig;
  readOnly: boolean;
  onCommit: (path: string) => void;
}) {
  return (
    <Field
      label={directory ? "目录路径" : "文件路径"}
      hint={directory ? "自动拼接请求路径，支持变量: $1/$2/$3 或 $var" : "支持变量: $1/$2/$3 或 $var"}
    >
      <Flex gap="1" align="center">
        <VariableInput
          label={directory ? "目录路径" : "文件路径"}
          value={value}
          variables={variables}
          disabled={readOnly}
          onCommit={onCommit}
        />
        <Button
          size="1"
          variant="soft"
          disabled={readOnly}
          onClick={() => void choosePath(directory).then((filePath) => filePath && onCommit(filePath))}
        >
          选择
        </Button>
      </Flex>
      <UndefinedWarning text={value} match={match} />
    </Field>
  );
}
