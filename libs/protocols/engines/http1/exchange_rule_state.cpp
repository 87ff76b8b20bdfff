#include "protocols/engines/http1/exchange_rule_state.hpp"

#include <utility>

#include "protocols/engines/http1/response_writer.hpp"

namespace vantrel::protocols::http1 {

ExchangeRuleState ExchangeRuleState::for_request(rules::RuleApplyOutcome outcome,
                                                 std::optional<std::string> session_id,
                                                 const core::RoutingSnapshot& routing) {
  ExchangeRuleState state;
  state.outcome = std::move(outcome);
  state.session_id = std::move(session_id);
  state.rate_limit_presets = routing.rate_limits;
  state.body_capture = body_capture_settings(routing);
  state.body_size_limit = routing.body_size_limit;
  state.response_source = rules::ResponseSourceConfig::Remote;
  return state;
}

ExchangeRuleState ExchangeRuleState::without_rules(std::optional<rules::RateLimitStoreConfig> presets,
                                                   BodyCaptureSettings capture) {
  ExchangeRuleState state;
  state.rate_limit_presets = std::move(presets);
  state.body_capture = capture;
  return state;
}

std::optional<rules::ThrottleConfig> ExchangeRuleState::effective_throttle() const {
  return effective_throttle_config(outcome.throttle, rate_limit_presets);
}

BodyCaptureSettings body_capture_settings(const core::RoutingSnapshot& routing) noexcept {
  return BodyCaptureSettings{.request_body_threshold_bytes = routing.request_body_threshold_bytes,
                             .response_body_threshold_bytes = routing.response_body_threshold_bytes,
                             .capture_full_body_enabled = routing.capture_full_body_enabled};
}

}  // namespace vantrel::protocols::http1
