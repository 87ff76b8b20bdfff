import { Button, Flex, Heading, SegmentedControl, Text, TextArea } from "@radix-ui/themes";
import { useState } from "react";

import { CodeViewer } from "../ui/code/CodeViewer";
import { DEFAULT_JSON_TS_INPUT, formatJson, jsonToTypeScript } from "./jsonTools";
import type { JsonPayload } from "./tools";

type ViewMode = "split" | "json" | "ts";

interface Generated {
  code: string;
  error: string | null;
}

// A parse error keeps the last interfaces on screen.
function generate(input: string, last: string): Generated {
  const result = jsonToTypeScript(input);
  return result.ok ? { code: result.code, error: null } : { code: last, error: result.message };
}

export function JsonToTsTool({
  initial,
  onChange,
}: {
  initial: JsonPayload;
  onChange: (payload: JsonPayload) => void;
}) {
  const [input, setInput] = useState(initial.json ?? DEFAULT_JSON_TS_INPUT);
  const [generated, setGenerated] = useState<Generated>(() => generate(input, ""));
  const [mode, setMode] = useState<ViewMode>("split");

  const change = (next: string) => {
    setInput(next);
    setGenerated((previous) => generate(next, previous.code));
    onChange({ json: next });
  };

  const format = () => {
    const result = formatJson(input);
    if (result.ok) change(result.text);
    else setGenerated((previous) => ({ ...previous, error: result.message }));
  };

  return (
    <Flex direction="column" gap="3" className="tool-json-ts">
      <Flex justify="between" align="center" gap="3" wrap="wrap">
        <Heading size="3">JSON to TS</Heading>
        <Flex gap="3" align="center" wrap="wrap">
          {generated.error !== null && (
            <Text size="2" color="red" role="alert" className="tool-inline-error">
              {generated.error}
            </Text>
          )}
          <SegmentedControl.Root value={mode} onValueChange={(value) => setMode(value as ViewMode)} size="1">
            <SegmentedControl.Item value="split">Split View</SegmentedControl.Item>
            <SegmentedControl.Item value="json">JSON Only</SegmentedControl.Item>
            <SegmentedControl.Item value="ts">TS Only</SegmentedControl.Item>
          </SegmentedControl.Root>
          <Button variant="soft" size="1" onClick={format}>
            Format JSON
          </Button>
        </Flex>
      </Flex>
      <div className={`tool-split${mode === "split" ? "" : " single"}`}>
        {mode !== "ts" && (
          <TextArea
            className="tool-input"
            value={input}
            aria-label="JSON"
            spellCheck={false}
            onChange={(event) => change(event.target.value)}
          />
        )}
        {mode !== "json" && (
          <div className="tool-output" data-testid="json-ts-output">
            <CodeViewer code={generated.code} language="typescript" />
          </div>
        )}
      </div>
    </Flex>
  );
}
