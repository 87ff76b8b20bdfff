import { Button, Flex, Select, Text, TextArea } from "@radix-ui/themes";
import { useEffect, useState } from "react";

import { CodeViewer } from "../ui/code/CodeViewer";
import { useToolFeedback } from "./feedback";
import { makeSnippet, SNIPPET_EMPTY } from "./snippet";
import type { SnippetOutput } from "./snippet";
import { DEFAULT_SNIPPET_TARGET, isSnippetTarget, SNIPPET_TARGETS } from "./snippetTargets";
import type { SnippetPayload } from "./tools";

export function CodeSnippetTool({
  initial,
  onChange,
}: {
  initial: SnippetPayload;
  onChange: (payload: SnippetPayload) => void;
}) {
  const feedback = useToolFeedback();
  const [curl, setCurl] = useState(initial.curl ?? "");
  const [target, setTarget] = useState(isSnippetTarget(initial.language) ? initial.language : DEFAULT_SNIPPET_TARGET);
  const [output, setOutput] = useState<SnippetOutput | null>(null);

  // Made again for every input and target; an older answer is dropped.
  useEffect(() => {
    let current = true;
    void makeSnippet(curl, target).then((made) => {
      if (current) setOutput(made);
    });
    return () => {
      current = false;
    };
  }, [curl, target]);

  const change = (next: SnippetPayload) => {
    const payload = { curl, language: target, ...next };
    if (next.curl !== undefined) setCurl(next.curl);
    if (next.language !== undefined) setTarget(next.language);
    onChange(payload);
  };

  const code = output?.kind === "code" ? output.text : "";
  return (
    <Flex direction="column" gap="3" className="tool-snippet">
      <Flex justify="between" align="center" gap="3" wrap="wrap">
        <Text size="2" color="gray">
          输入或粘贴 cURL，快速生成对应语言的请求代码。
        </Text>
        <Flex gap="2" align="center">
          <Select.Root value={target} onValueChange={(value) => change({ language: value })}>
            <Select.Trigger aria-label="目标语言" data-testid="snippet-target" />
            <Select.Content position="popper">
              {SNIPPET_TARGETS.map((item) => (
                <Select.Item key={item.value} value={item.value}>
                  {item.label}
                </Select.Item>
              ))}
            </Select.Content>
          </Select.Root>
          <Button
            variant="soft"
            disabled={code === ""}
            onClick={() => void feedback.copy(code, "代码片段已复制", "复制代码失败")}
          >
            复制代码
          </Button>
        </Flex>
      </Flex>
      <div className="tool-split">
        <TextArea
          className="tool-input"
          value={curl}
          placeholder="粘贴 cURL 命令"
          aria-label="cURL"
          spellCheck={false}
          onChange={(event) => change({ curl: event.target.value })}
        />
        <div className="tool-output" data-testid="snippet-output" data-state={output?.kind ?? "making"}>
          {output === null || output.kind === "empty" ? (
            <Text size="2" color="gray" className="tool-placeholder">
              {SNIPPET_EMPTY}
            </Text>
          ) : output.kind === "error" ? (
            <div className="tool-error" role="alert">
              <Text size="2" color="red">
                {output.text}
              </Text>
              <pre className="tool-pre tool-error-message">{output.detail}</pre>
            </div>
          ) : (
            <CodeViewer code={output.text} language={output.language} />
          )}
        </div>
      </div>
    </Flex>
  );
}
