// The MapRemote form: the target address, with the match's variables, and how
// the request is forwarded there.
import { Flex, Switch, Text } from "@radix-ui/themes";

import type { ActionOf } from "../../model";
import { CommitField, Field, numberOr } from "../fields";
import { ruleVariables } from "../model/matchers";
import { VariableInput } from "../VariableInput";
import { UndefinedWarning } from "./shared";
import type { ActionFormProps } from "./shared";

export function MapRemoteForm({ action, onChange, match, readOnly }: ActionFormProps<ActionOf<"map_remote">>) {
  const variables = ruleVariables(match);
  return (
    <Flex direction="column" gap="2">
      <Field label="目标地址">
        <VariableInput
          label="目标地址"
          address
          value={action.target ?? ""}
          variables={variables}
          disabled={readOnly}
          placeholder="https://example.com/$1"
          onCommit={(target) => onChange({ ...action, target })}
        />
        <UndefinedWarning text={action.target ?? ""} match={match} />
      </Field>
      <Text size="1" weight="medium">
        转发选项
      </Text>
      <Flex gap="4" align="center">
        <Text as="label" size="1">
          <Flex gap="1" align="center">
            <Switch
              size="1"
              checked={action.followRedirects ?? true}
              disabled={readOnly}
              onCheckedChange={(followRedirects) => onChange({ ...action, followRedirects })}
            />
            跟随重定向
          </Flex>
        </Text>
        <Field label="超时(ms)" hint="默认 10000">
          <CommitField
            label="超时(ms)"
            value={String(action.timeoutMs ?? 10000)}
            disabled={readOnly}
            onCommit={(t) => onChange({ ...action, timeoutMs: Math.round(numberOr(t, 10000)) })}
          />
        </Field>
      </Flex>
    </Flex>
  );
}
