// What a forward rule must pass before the rule commands store it: its DNS
// actions (validate_dns_actions) and every regular expression it holds, which
// the proxy compiles with RE2 and otherwise could only ignore: a matcher that
// never matches, a filter condition that never holds, a text replacement that
// is skipped.
#pragma once

#include "rules/forward_config.hpp"
#include "utils/error.hpp"

namespace vantrel::rules {

// Each regex of the rule, in document order, compiled as the proxy compiles
// it: the match conditions of type regex (host, hosts, path, query and header
// values), the `find` of text replacements with `useRegex` true and the values
// of response-filter conditions with the regex comparison. Disabled rules and
// actions are checked too: switching them on stores nothing new. The first
// that does not compile fails with InvalidConfig "正则表达式无法编译 (<key
// path>): <RE2's message>", the key path as in the stored document
// (`actions[1].operations[0].find`, `match.headers.User-Agent.value`).
utils::Result<void> validate_rule_patterns(const ForwardRuleConfig& rule);

// validate_dns_actions on the rule's actions, then validate_rule_patterns.
utils::Result<void> validate_forward_rule(const ForwardRuleConfig& rule);

}  // namespace vantrel::rules
