import { Button, Flex, Text, TextArea } from "@radix-ui/themes";
import { lazy, Suspense, useEffect, useRef, useState } from "react";

import { useToolFeedback } from "./feedback";
import { jsonLinesText } from "./jsonFormat";
import type { JsonIndex } from "./jsonFormat";
import { JsonLinesView } from "./JsonLinesView";
import { JsonPreviewer } from "./jsonPreviewClient";
import { JSON_PARSE_FAILED } from "./jsonTools";
import type { JsonPayload } from "./tools";

const MonacoTextInput = lazy(() => import("./MonacoTextInput"));

// Past this a <textarea> lays out its whole text at every keystroke (some
// 600 ms on 2 MB); the code editor draws only the lines in sight. It hands
// back to the textarea once the text is well below.
export const LARGE_INPUT = 256 * 1024;

export function JsonPreviewTool({
  initial,
  onChange,
}: {
  initial: JsonPayload;
  onChange: (payload: JsonPayload) => void;
}) {
  const feedback = useToolFeedback();
  const [input, setInput] = useState(initial.json ?? "");
  // The last text read, with what was read; it trails the input while a
  // large document is being read.
  const [view, setView] = useState<{ text: string; index: JsonIndex } | null>(null);
  const previewer = useRef<JsonPreviewer | null>(null);
  const scrollRef = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    const created = new JsonPreviewer((text, index) => setView({ text, index }));
    previewer.current = created;
    return () => created.dispose();
  }, []);
  useEffect(() => previewer.current?.update(input), [input]);

  const current = view !== null && view.text === input ? view.index : null;
  const parsed = current !== null && current.ok && input.trim() !== "";
  const formatted = () => (current?.ok ? jsonLinesText(current.source, current.lines) : null);

  const [large, setLarge] = useState(input.length > LARGE_INPUT);
  const [replacement, setReplacement] = useState({ text: input, revision: 0 });

  // `replace` for a text that does not come from the field itself.
  const change = (next: string, replace = false) => {
    setInput(next);
    onChange({ json: next });
    if (!large && next.length > LARGE_INPUT) setLarge(true);
    else if (large && next.length < LARGE_INPUT / 2) setLarge(false);
    else if (replace) setReplacement((last) => ({ text: next, revision: last.revision + 1 }));
  };

  const shown = view?.index ?? null;
  return (
    <Flex direction="column" gap="3" className="tool-json">
      <Flex justify="between" align="center" gap="3" wrap="wrap">
        <Text size="2" color="gray">
          左侧输入原始 JSON，右侧实时查看格式化结果或错误提示。
        </Text>
        <Flex gap="2">
          <Button
            variant="soft"
            disabled={!parsed}
            onClick={() => {
              const text = formatted();
              if (text !== null) change(text, true);
            }}
          >
            格式化
          </Button>
          <Button
            variant="soft"
            disabled={!parsed}
            onClick={() => {
              const text = formatted();
              if (text !== null) void feedback.copy(text, "格式化 JSON 已复制", "复制 JSON 失败");
            }}
          >
            复制格式化 JSON
          </Button>
        </Flex>
      </Flex>
      <div className="tool-split">
        {large ? (
          <div className="tool-input tool-code-input" data-testid="json-input" data-editor="code">
            <Suspense fallback={<div className="body-state">加载中...</div>}>
              <MonacoTextInput
                initial={input}
                replacement={replacement}
                label="JSON"
                onChange={(text) => change(text)}
              />
            </Suspense>
          </div>
        ) : (
          <TextArea
            className="tool-input"
            value={input}
            aria-label="JSON"
            data-testid="json-input"
            data-editor="text"
            spellCheck={false}
            onChange={(event) => change(event.target.value)}
          />
        )}
        <div
          className="tool-output"
          data-testid="json-preview-output"
          data-state={view === null ? "reading" : view.text === input ? "current" : "behind"}
          ref={scrollRef}
        >
          {shown === null ? null : shown.ok ? (
            <JsonLinesView source={shown.source} lines={shown.lines} scrollRef={scrollRef} />
          ) : (
            <div role="alert" className="tool-error">
              <Text size="2" weight="bold" color="red">
                {JSON_PARSE_FAILED}
              </Text>
              <pre className="tool-pre tool-error-message">{shown.message}</pre>
            </div>
          )}
        </div>
      </div>
    </Flex>
  );
}
