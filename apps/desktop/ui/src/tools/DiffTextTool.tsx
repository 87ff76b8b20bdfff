import { Button, Flex, Heading, Select } from "@radix-ui/themes";
import { Suspense, useRef, useState } from "react";

import { editorLanguage, isDiffLanguage, DIFF_LANGUAGES, swapSides } from "./diff";
import type { DiffLanguage, DiffSides } from "./diff";
import type { DiffPayload } from "./tools";
import { lazyPart } from "../ui/lazyPart";

const MonacoDiffView = lazyPart(() => import("./MonacoDiffView"));

export function DiffTextTool({
  initial,
  onChange,
}: {
  initial: DiffPayload;
  onChange: (payload: DiffPayload) => void;
}) {
  const [language, setLanguage] = useState<DiffLanguage>(isDiffLanguage(initial.language) ? initial.language : "text");
  // The texts as the editor last reported them, and what Swap and Clear put in.
  const current = useRef<DiffSides>({ original: initial.original ?? "", modified: initial.modified ?? "" });
  const [replacement, setReplacement] = useState<{ sides: DiffSides; revision: number }>({
    sides: current.current,
    revision: 0,
  });

  const report = (sides: DiffSides, lang: DiffLanguage = language) => {
    current.current = sides;
    onChange({ ...sides, language: lang });
  };
  const replace = (sides: DiffSides) => {
    report(sides);
    setReplacement((previous) => ({ sides, revision: previous.revision + 1 }));
  };

  return (
    <Flex direction="column" gap="3" className="tool-diff">
      <Flex justify="between" align="center" gap="3" wrap="wrap">
        <Heading size="3">Text Comparison</Heading>
        <Flex gap="2" align="center">
          <Select.Root
            value={language}
            onValueChange={(value) => {
              if (!isDiffLanguage(value)) return;
              setLanguage(value);
              report(current.current, value);
            }}
          >
            <Select.Trigger aria-label="语言" data-testid="diff-language" />
            <Select.Content position="popper">
              {DIFF_LANGUAGES.map((item) => (
                <Select.Item key={item.value} value={item.value}>
                  {item.label}
                </Select.Item>
              ))}
            </Select.Content>
          </Select.Root>
          <Button variant="soft" onClick={() => replace(swapSides(current.current))}>
            Swap
          </Button>
          <Button variant="soft" color="gray" onClick={() => replace({ original: "", modified: "" })}>
            Clear
          </Button>
        </Flex>
      </Flex>
      <div className="tool-diff-editor" data-testid="diff-editor" data-language={language}>
        <Suspense fallback={<div className="body-state">加载中...</div>}>
          <MonacoDiffView
            sides={replacement.sides}
            revision={replacement.revision}
            language={editorLanguage(language)}
            onEdit={(sides) => report(sides)}
          />
        </Suspense>
      </div>
    </Flex>
  );
}
