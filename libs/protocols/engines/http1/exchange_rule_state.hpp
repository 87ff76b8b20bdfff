#pragma once
// What an HTTP/1 exchange keeps of the forward rules between its request and
// response stages: the rule pass result, and what the engine adds for the
// response stage (the request as breakpoints show it, the connection's speed
// limits and capture settings, the response source). The relay reads it by
// reference and never changes the caller's record; the steps that need a
// variant of it (a single breakpoint) work on a copy.
#include <optional>
#include <string>
#include <vector>

#include "core/routing_snapshot.hpp"
#include "protocols/engines/http1/body_capture.hpp"
#include "rules/breakpoint_records.hpp"
#include "rules/forward_config.hpp"
#include "rules/rule_outcome.hpp"
#include "rules/speed_limits.hpp"
#include "utils/header_map.hpp"

namespace vantrel::protocols::http1 {

struct ExchangeRuleState {
  // The rule pass result. The relay reads its `throttle` (which the engine
  // merges with the rate-limit steps), `breakpoints`, `request_actions` (the
  // request steps), `response_actions`, `deferred_response_rules` (the
  // filter-guarded rules) and `map_local` (the local answer of the response
  // stage).
  rules::RuleApplyOutcome outcome;
  // The request as it was forwarded, shown at response breakpoints.
  std::optional<rules::BreakpointRequestSnapshot> request_snapshot;
  std::optional<std::string> session_id;
  // The redirect hop being followed.
  std::optional<rules::BreakpointRedirectContext> redirect_context;
  // The connection's speed-limit presets; absent: the process-wide ones.
  std::optional<rules::RateLimitStoreConfig> rate_limit_presets;
  BodyCaptureSettings body_capture;
  // The most bytes of one body the stage may hold whole in memory (for a
  // breakpoint, a response rule, a local file); more is BodyTooLarge.
  std::uint64_t body_size_limit = core::kDefaultBodySizeLimit;
  // Set on the response at the end of its response stage.
  std::optional<utils::HeaderMap> extra_response_headers;
  // The caller already ran the request steps; forwarding only normalises.
  bool request_stage_done = false;
  // Where the response counts as coming from for response filters; absent:
  // remote unless a local answer (`outcome.map_local`) produces it.
  std::optional<rules::ResponseSourceConfig> response_source;

  // The record of a request the rules matched: the pass result, the session,
  // the connection's presets and capture settings, the response counted as
  // remote.
  static ExchangeRuleState for_request(rules::RuleApplyOutcome outcome, std::optional<std::string> session_id,
                                       const core::RoutingSnapshot& routing);
  // The record of a request no rule changed (the request loop of an
  // intercepted tunnel): only the presets and the capture settings.
  static ExchangeRuleState without_rules(std::optional<rules::RateLimitStoreConfig> presets,
                                         BodyCaptureSettings capture);

  // The rule throttle merged over the presets (or the process-wide limits);
  // none when neither limits a rate.
  std::optional<rules::ThrottleConfig> effective_throttle() const;

  friend bool operator==(const ExchangeRuleState&, const ExchangeRuleState&) = default;
};

// The capture thresholds a connection copied when it was accepted.
BodyCaptureSettings body_capture_settings(const core::RoutingSnapshot& routing) noexcept;

}  // namespace vantrel::protocols::http1
