// Whether a matched breakpoint action really fires: its condition group is
// tested against the snapshots of the held message (URL, method, status,
// headers and body text of the stage's message).
#pragma once

#include <optional>

#include "core/breakpoint/events.hpp"
#include "rules/forward_config.hpp"

namespace vantrel::core::breakpoint {

// True when the breakpoint fires. Conditions with a blank field and those
// with no result at this stage take no part; with none left the group holds.
// Logic "or" in any letter case needs one yes, anything else needs all.
// `request` and `response` are the snapshots the engine has, either may be null.
bool evaluate_breakpoint_conditions(const rules::BreakpointConditionGroup& group, BreakpointStage stage,
                                    const BreakpointRequestSnapshot* request,
                                    const BreakpointResponseSnapshot* response);

// Yes (true), no (false), or no result (nullopt) when the field does not
// apply to the stage or is blank.
std::optional<bool> evaluate_breakpoint_condition(BreakpointStage stage, const BreakpointRequestSnapshot* request,
                                                  const BreakpointResponseSnapshot* response,
                                                  const rules::BreakpointCondition& condition);

}  // namespace vantrel::core::breakpoint
