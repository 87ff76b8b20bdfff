// One matched rule's action pipeline turned into its outcome: the terminal
// answer, the request- and response-stage work, the modification lists, speed
// limit, DNS override, local answer, forward target and breakpoints. Actions run
// in pipeline order; once one has chosen an answer that does not come from the
// upstream server (content, a local file or directory, a response rejection,
// simulated offline), the request-stage work after it is skipped, while the
// response-stage work is still collected. Nothing is opened or sent here.
//
// Reports each step as a "[规则应用]" debug line of target
// "vantrel_rules::forward_engine", and the skipped actions in the rule trace.
// Synchronous: it only reads the rule, the request and the captures, and never
// waits on anything.
#pragma once

#include "rules/forward_config.hpp"
#include "rules/match_captures.hpp"
#include "rules/request_context.hpp"
#include "rules/rule_outcome.hpp"
#include "utils/error.hpp"

namespace vantrel::rules {

// Puts a copy of the rule's actions into pipeline order first. The only error
// is a local path that would leave its place: InvalidHttpRequest
// "非法路径: 包含上级目录" (or its siblings for a root prefix or a NUL byte).
utils::Result<RuleApplyOutcome> apply_rule(const ForwardRuleConfig& rule, const RuleRequestContext& request,
                                           const MatchCaptures& captures);

// The same for a rule whose actions went through sort_rule_actions already (the
// engine's rules): the rule is not copied.
utils::Result<RuleApplyOutcome> apply_sorted_rule(const ForwardRuleConfig& rule, const RuleRequestContext& request,
                                                  const MatchCaptures& captures);

}  // namespace vantrel::rules
