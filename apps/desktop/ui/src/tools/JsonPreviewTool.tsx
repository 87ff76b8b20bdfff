import { Button, Flex, Text, TextArea } from "@radix-ui/themes";
import { lazy, Suspense, useEffect, useRef, useState } from "react";

import { useToolFeedback } from "./feedback";
import { jsonLinesText } from "./jsonFormat";
import type { JsonIndex, TextEdit } from "./jsonFormat";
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
  // The field's text is kept here rather than in state: a keystroke in a
  // large document then costs no pass over it on the page. `revision`
  // counts its changes, and the view says which one it shows.
  const doc = useRef({ text: initial.json ?? "", revision: 0 });
  const [revision, setRevision] = useState(0);
  const [view, setView] = useState<{ revision: number; index: JsonIndex } | null>(null);
  const previewer = useRef<JsonPreviewer | null>(null);
  const scrollRef = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    const created = new JsonPreviewer((revision, index) => setView({ revision, index }));
    previewer.current = created;
    created.update(doc.current.revision, doc.current.text, null);
    return () => created.dispose();
  }, []);

  const current = view !== null && view.revision === revision ? view.index : null;
  const parsed = current !== null && current.ok && current.lines.count > 0;
  const formatted = () => (current?.ok ? jsonLinesText(current.source, current.lines) : null);

  // The text the field starts with, put in again when it changes kind or a
  // text comes from elsewhere.
  const [field, setField] = useState(() => {
    const text = initial.json ?? "";
    return { text, revision: 0, large: text.length > LARGE_INPUT };
  });

  // `edits` turn the last text into `next`, when the field knows them;
  // `replace` for a text that does not come from the field itself.
  const change = (next: string, edits: TextEdit[] | null, replace = false) => {
    const revision = doc.current.revision + 1;
    doc.current = { text: next, revision };
    setRevision(revision);
    previewer.current?.update(revision, next, edits);
    onChange({ json: next });
    const large = field.large ? next.length >= LARGE_INPUT / 2 : next.length > LARGE_INPUT;
    if (large !== field.large || replace) setField((last) => ({ text: next, revision: last.revision + 1, large }));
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
              if (text !== null) change(text, null, true);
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
        {field.large ? (
          <div className="tool-input tool-code-input" data-testid="json-input" data-editor="code">
            <Suspense fallback={<div className="body-state">加载中...</div>}>
              <MonacoTextInput start={field} label="JSON" onChange={change} />
            </Suspense>
          </div>
        ) : (
          <TextArea
            key={field.revision}
            className="tool-input"
            defaultValue={field.text}
            aria-label="JSON"
            data-testid="json-input"
            data-editor="text"
            spellCheck={false}
            onChange={(event) => change(event.target.value, null)}
          />
        )}
        <div
          className="tool-output"
          data-testid="json-preview-output"
          data-state={view === null ? "reading" : view.revision === revision ? "current" : "behind"}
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
