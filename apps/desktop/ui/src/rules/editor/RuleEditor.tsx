import { Flex, Text } from "@radix-ui/themes";

import { useRulesStore } from "../rulesStore";

// Placeholder of the editor of one rule: it names the selected rule until the
// editor itself takes this place.
export function RuleEditor({ ruleId }: { ruleId: string | null }) {
  const rule = useRulesStore((state) => state.rules.find((item) => item.id === ruleId) ?? null);
  return (
    <Flex direction="column" gap="2" p="4" data-testid="rule-editor">
      <Text size="3" weight="bold">
        {rule ? rule.description || "未命名规则" : "请选择规则"}
      </Text>
      {rule && (
        <Text size="1" color="gray">
          {rule.id}
        </Text>
      )}
    </Flex>
  );
}
