// When a rule applies: request addresses, and in the advanced mode port,
// method, query and headers. The pieces are in matcher/.
import { Badge, Button, Flex, IconButton, Popover, Text } from "@radix-ui/themes";
import { QuestionMarkCircledIcon } from "@radix-ui/react-icons";
import { useContext, useState } from "react";

import type { RuleMatchConfig } from "../../platform/bindings";
import type { Rule } from "../model";
import { FieldRefusalContext } from "./fieldRefusal";
import { AddressList } from "./matcher/AddressList";
import { AdvancedMatch, usePortField } from "./matcher/AdvancedMatch";
import { TemplatePanel } from "./matcher/TemplatePanel";
import { configuredCount, hiddenAdvancedCount, matchToUrls } from "./model/addresses";
import { builtinConflicts, templateMismatch, wildcardCount } from "./model/matchers";

interface Props {
  rule: Rule;
  readOnly: boolean;
  onChange: (rule: Rule) => void;
}

// How wildcard and template variables are referred to.
function VariableHelp() {
  return (
    <Popover.Root>
      <Popover.Trigger>
        <IconButton size="1" variant="ghost" aria-label="变量说明">
          <QuestionMarkCircledIcon />
        </IconButton>
      </Popover.Trigger>
      <Popover.Content size="1" maxWidth="360px">
        <Flex direction="column" gap="1">
          <Text size="1" weight="bold">
            Wildcard Variable
          </Text>
          <Text size="1">通配符变量，按位置用 $1 $2 引用</Text>
          <Text size="1" color="gray">
            https://*.example.com/api/* → MapRemote https://$1.test.local/$2
          </Text>
          <Text size="1" weight="bold">
            Template Variable
          </Text>
          <Text size="1">命名模板变量，用 $name 引用</Text>
          <Text size="1" color="gray">
            https://{"{env}"}.example.com/{"{path}"} → MapRemote https://$env.test.local/$path
          </Text>
        </Flex>
      </Popover.Content>
    </Popover.Root>
  );
}

export function MatcherEditor({ rule, readOnly, onChange }: Props) {
  const match = rule.match;
  const [advanced, setAdvanced] = useState(false);
  const [conflict, setConflict] = useState<string | null>(null);
  const [templating, setTemplating] = useState(false);
  const { urls, hidden } = matchToUrls(match);
  // A host or path pattern the backend refused: the addresses hold them.
  const refused = useContext(FieldRefusalContext);
  const addressRefusal =
    refused && (refused.target.kind === "host" || refused.target.kind === "path")
      ? `${refused.target.kind === "host" ? `请求地址 ${refused.target.index + 1}` : "路径"}: ${refused.message}`
      : null;

  const putMatch = (next: RuleMatchConfig) => {
    const error = builtinConflicts(next);
    if (error) {
      setConflict(error);
      return false;
    }
    setConflict(null);
    onChange({ ...rule, match: next });
    return true;
  };
  const port = usePortField(match, putMatch);

  const hiddenCount = hiddenAdvancedCount(match);
  const stars = wildcardCount(match);
  const mismatch = templateMismatch(match);

  return (
    <Flex direction="column" gap="2" className="matcher-editor" data-testid="matcher-editor">
      <Flex justify="between" align="center">
        <Flex direction="column">
          <Text size="3" weight="bold">
            匹配条件
          </Text>
          <Text size="1" color="gray">
            WHEN - 定义触发规则的条件
          </Text>
        </Flex>
        <Flex gap="1" align="center">
          <Badge>{`${configuredCount(match)} 项已配置`}</Badge>
          {stars > 0 && <Badge color="purple">{`${stars} 个通配符`}</Badge>}
          <Button size="1" variant="soft" onClick={() => setAdvanced(!advanced)}>
            {advanced ? "简单模式" : "高级模式"}
          </Button>
        </Flex>
      </Flex>
      {!advanced && hiddenCount > 0 && (
        <Text size="1" color="gray">
          {`${hiddenCount} 个高级条件已隐藏`}
        </Text>
      )}
      <Flex gap="1" align="center" wrap="wrap">
        <Badge color="gray">支持通配符 * 与命名模板 {"{var}"}，路径变量可用于后续映射。</Badge>
        <Badge color="gray">支持换行、英文/中文逗号、分号批量导入。</Badge>
        <VariableHelp />
      </Flex>
      {hidden.length > 0 && (
        <Text size="1" color="orange">
          {`部分高级条件无法直接表示为 URL，请切换高级模式编辑：${hidden.join("、")}`}
        </Text>
      )}
      <AddressList match={match} urls={urls} readOnly={readOnly} putMatch={putMatch} />
      {addressRefusal && (
        <Text size="1" color="red" role="alert">
          {addressRefusal}
        </Text>
      )}
      {mismatch && (
        <Text size="1" color="orange">
          {mismatch}
        </Text>
      )}
      {stars > 1 && !readOnly && !templating && (
        <Flex gap="2" align="center">
          <Text size="1" color="gray">
            {stars > 3 ? "通配符较多，建议转换为命名模板" : "可转换为命名模板以提高可读性"}
          </Text>
          <Button size="1" variant="soft" onClick={() => setTemplating(true)}>
            转换
          </Button>
        </Flex>
      )}
      {templating && (
        <TemplatePanel
          rule={rule}
          onClose={() => setTemplating(false)}
          onApply={(next) => {
            setTemplating(false);
            const error = builtinConflicts(next.match);
            if (error) setConflict(error);
            else onChange(next);
          }}
        />
      )}
      {advanced && <AdvancedMatch match={match} readOnly={readOnly} port={port} putMatch={putMatch} />}
      {conflict && (
        <Text size="1" color="red" role="alert">
          {conflict}
        </Text>
      )}
    </Flex>
  );
}
