// The debug notation of the rule records, as traces, log lines and the
// matched-rule texts print them (`PortMatcherConfig { matcher_type: Single,
// value: Single(443) }`, `Eq`, `Remote`). Printed through utils::debug.
#pragma once

#include <string_view>

#include "rules/breakpoint_records.hpp"
#include "rules/forward_config.hpp"
#include "utils/debug_format.hpp"

namespace vantrel::rules {

// Variant names: "Wildcard", "Range", "Neq", "Local", ...
std::string_view debug_name(StringMatcherTypeConfig v) noexcept;
std::string_view debug_name(OriginProtocolConfig v) noexcept;
std::string_view debug_name(PortMatcherTypeConfig v) noexcept;
std::string_view debug_name(MethodMatcherTypeConfig v) noexcept;
std::string_view debug_name(ResponseFilterLogicConfig v) noexcept;
std::string_view debug_name(ResponseFilterComparisonConfig v) noexcept;
std::string_view debug_name(ResponseSourceConfig v) noexcept;
std::string_view debug_name(BodyPreviewKind v) noexcept;
std::string_view debug_name(ReplaceBodyTypeConfig v) noexcept;
std::string_view debug_name(BreakpointOperator v) noexcept;
std::string_view debug_name(RejectModeConfig v) noexcept;
std::string_view debug_name(RateLimitModeConfig v) noexcept;
std::string_view debug_name(DnsResolveMode v) noexcept;
std::string_view debug_name(BreakpointMode v) noexcept;

template <class E>
  requires requires(E e) { debug_name(e); }
void debug_fmt(utils::debug::Formatter& f, E value) {
  f.raw(debug_name(value));
}

void debug_fmt(utils::debug::Formatter& f, const StringMatcherConfig& v);
void debug_fmt(utils::debug::Formatter& f, const PortMatcherValueConfig& v);
void debug_fmt(utils::debug::Formatter& f, const PortMatcherConfig& v);
void debug_fmt(utils::debug::Formatter& f, const MethodMatcherValueConfig& v);
void debug_fmt(utils::debug::Formatter& f, const MethodMatcherConfig& v);

// Actions and what they hold print with their member names (`sub_type`, not the
// key `subType`): `Forward { id: None, enabled: None, sub_type: "content", ... }`,
// `ModifyRequest(ModifyRequestConfig { id: None, enabled: None, operations: [...] })`,
// `Set { path: "$.a", value: Number(1) }`, `Fixed(250)`. A proxy password shows
// as "***".
void debug_fmt(utils::debug::Formatter& f, const RuleActionConfig& v);
void debug_fmt(utils::debug::Formatter& f, const ModifyRequestConfig& v);
void debug_fmt(utils::debug::Formatter& f, const ModifyResponseConfig& v);
void debug_fmt(utils::debug::Formatter& f, const ModifyRequestOperationConfig& v);
void debug_fmt(utils::debug::Formatter& f, const ModifyResponseOperationConfig& v);
void debug_fmt(utils::debug::Formatter& f, const ModifyHeaderEntryConfig& v);
void debug_fmt(utils::debug::Formatter& f, const RenameHeaderEntryConfig& v);
void debug_fmt(utils::debug::Formatter& f, const JsonPatchOperationConfig& v);
void debug_fmt(utils::debug::Formatter& f, const SpeedLimitConfig& v);
void debug_fmt(utils::debug::Formatter& f, const DelayMsConfig& v);
void debug_fmt(utils::debug::Formatter& f, const BreakpointConditionGroup& v);
void debug_fmt(utils::debug::Formatter& f, const BreakpointCondition& v);

}  // namespace vantrel::rules
