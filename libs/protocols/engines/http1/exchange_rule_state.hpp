#pragma once
// What an HTTP/1 exchange keeps of the forward rules between its request and
// response stages: the rule pass result, and what the engine adds for the
// response stage (the request as breakpoints show it, the connection's routing
// settings, the response source).
#include <cstdint>
#include <optional>
#include <string>

#include "rules/breakpoint_records.hpp"
#include "rules/forward_config.hpp"
#include "rules/rule_outcome.hpp"
#include "rules/speed_limits.hpp"
#include "utils/header_map.hpp"

namespace vantrel::protocols::http1 {

struct ExchangeRuleState {
  // The rule pass result, as the pass returned it.
  rules::RuleApplyOutcome outcome;
  // The request as the response stage shows it at breakpoints.
  std::optional<rules::BreakpointRequestSnapshot> request_snapshot;
  std::optional<std::string> session_id;
  // The redirect hop being followed.
  std::optional<rules::BreakpointRedirectContext> redirect_context;
  // The connection's routing snapshot: global speed limits and body capture.
  std::optional<rules::RateLimitStoreConfig> global_rate_limits;
  std::uint64_t request_body_threshold_bytes = 0;
  std::uint64_t response_body_threshold_bytes = 0;
  bool capture_full_body_enabled = false;
  // Set on the response after the modify-response operations.
  std::optional<utils::HeaderMap> extra_response_headers;
  // Where the response counts as coming from for response filters; absent:
  // remote unless the outcome's `map_local` produces it.
  std::optional<rules::ResponseSourceConfig> response_source_override;

  friend bool operator==(const ExchangeRuleState&, const ExchangeRuleState&) = default;
};

}  // namespace vantrel::protocols::http1
