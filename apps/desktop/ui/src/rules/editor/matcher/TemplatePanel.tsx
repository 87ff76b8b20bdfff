// The panel that turns a match's wildcards into named templates: a name for
// each "$n", and the hosts and path as they would read.
import { Button, Flex, Text, TextField } from "@radix-ui/themes";
import { useState } from "react";

import type { Rule } from "../../model";
import { applyTemplateNames, wildcardCount } from "../model/matchers";

export function TemplatePanel({
  rule,
  onApply,
  onClose,
}: {
  rule: Rule;
  onApply: (rule: Rule) => void;
  onClose: () => void;
}) {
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
