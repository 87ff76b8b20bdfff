import { Button, Flex, Text, TextArea } from "@radix-ui/themes";
import { useMemo, useState } from "react";

import { useToolFeedback } from "./feedback";
import { JSON_PARSE_FAILED, previewJson } from "./jsonTools";
import type { JsonPayload } from "./tools";

export function JsonPreviewTool({
  initial,
  onChange,
}: {
  initial: JsonPayload;
  onChange: (payload: JsonPayload) => void;
}) {
  const feedback = useToolFeedback();
  const [input, setInput] = useState(initial.json ?? "");
  const preview = useMemo(() => previewJson(input), [input]);
  const parsed = preview.ok && input.trim() !== "";

  const change = (next: string) => {
    setInput(next);
    onChange({ json: next });
  };

  return (
    <Flex direction="column" gap="3" className="tool-json">
      <Flex justify="between" align="center" gap="3" wrap="wrap">
        <Text size="2" color="gray">
          左侧输入原始 JSON，右侧实时查看格式化结果或错误提示。
        </Text>
        <Flex gap="2">
          <Button variant="soft" disabled={!parsed} onClick={() => preview.ok && change(preview.formatted)}>
            格式化
          </Button>
          <Button
            variant="soft"
            disabled={!parsed}
            onClick={() => preview.ok && void feedback.copy(preview.formatted, "格式化 JSON 已复制", "复制 JSON 失败")}
          >
            复制格式化 JSON
          </Button>
        </Flex>
      </Flex>
      <div className="tool-split">
        <TextArea
          className="tool-input"
          value={input}
          aria-label="JSON"
          spellCheck={false}
          onChange={(event) => change(event.target.value)}
        />
        <div className="tool-output" data-testid="json-preview-output">
          {preview.ok ? (
            <pre className="tool-pre">{preview.formatted}</pre>
          ) : (
            <div role="alert" className="tool-error">
              <Text size="2" weight="bold" color="red">
                {JSON_PARSE_FAILED}
              </Text>
              <pre className="tool-pre tool-error-message">{preview.message}</pre>
            </div>
          )}
        </div>
      </div>
    </Flex>
  );
}
