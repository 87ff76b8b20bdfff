// The MapLocal form: a local file, a local folder or static content as the
// response, with its status, MIME type and headers.
import { Flex, Tabs } from "@radix-ui/themes";

import type { ActionOf } from "../../model";
import { Field, PairList, SuggestField } from "../fields";
import { JsonContentEditor } from "../JsonContentEditor";
import { ruleVariables } from "../model/matchers";
import {
  DEFAULT_CONTENT,
  HEADER_NAME_SET,
  MIME_OPTIONS,
  PathField,
  StatusSelect,
  headerValues,
  headersToPairs,
  pairsToHeaders,
} from "./shared";
import type { ActionFormProps } from "./shared";

export function MapLocalForm({ action, onChange, match, readOnly }: ActionFormProps<ActionOf<"forward">>) {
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
    <PathField
      directory={directory}
      value={action.filePath ?? ""}
      variables={variables}
      match={match}
      readOnly={readOnly}
      onCommit={(filePath) => onChange({ ...action, filePath })}
    />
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
