#include "protocols/engines/http1/synthetic.hpp"

#include <utility>

#include "protocols/engines/http1/logs.hpp"
#include "protocols/engines/http1/request_snapshot.hpp"
#include "protocols/engines/shared/rule_actions.hpp"
#include "utils/http1_tokenizer.hpp"
#include "utils/log.hpp"
#include "utils/status_reason.hpp"

namespace vantrel::protocols::http1 {

std::string_view status_reason_phrase(std::uint16_t status_code) noexcept {
  return utils::reason_phrase(status_code, utils::ReasonPhrases::ProxyAnswers);
}

Http1Response to_http1_response(const shared::SyntheticResponse& response) {
  Http1Response out;
  out.status_code = response.status_code;
  out.reason_phrase = std::string(status_reason_phrase(response.status_code));
  out.minor_version = 1;
  // Rule texts become wire bytes here: a field that would end its line early
  // (CR, LF or NUL, or a name that is no token) is left out, never written.
  out.headers.reserve(response.headers.size());
  for (const auto& [name, value] : response.headers) {
    if (utils::http1::is_valid_field_name(name) && utils::http1::is_valid_field_value(value)) {
      out.headers.emplace_back(name, value);
    } else {
      VANTREL_LOG_WARN(engine_log(), "Dropped header '{}' of a synthetic response: invalid name or value", name);
    }
  }
  for (const std::string& cookie : response.set_cookies) {
    if (utils::http1::is_valid_field_value(cookie)) {
      out.set_cookies.push_back(cookie);
    } else {
      VANTREL_LOG_WARN(engine_log(), "Dropped a Set-Cookie of a synthetic response: invalid value");
    }
  }
  out.body = response.body;
  return out;
}

ExchangeRuleState for_synthetic_response(const core::RoutingSnapshot& routing, const rules::RuleApplyOutcome* match,
                                         std::optional<std::string> session_id) {
  ExchangeRuleState state;
  state.rate_limit_presets = routing.rate_limits;
  state.body_capture = body_capture_settings(routing);
  state.body_size_limit = routing.body_size_limit;
  state.session_id = std::move(session_id);
  if (match != nullptr) {
    const rules::RuleApplyOutcome& rules_before = *match;
    state.outcome.throttle = rules_before.throttle;
    state.outcome.breakpoints = rules_before.breakpoints;
    state.outcome.response_actions = rules_before.response_actions;
    state.outcome.deferred_response_rules = rules_before.deferred_response_rules;
    state.outcome.map_local = rules_before.map_local;
    state.response_source = rules::ResponseSourceConfig::Local;
  }
  return state;
}

void store_request_snapshot(ExchangeRuleState& state, const Http1Request& request, std::string_view url) {
  state.request_snapshot = build_request_snapshot(request, url);
}

void trace_map_remote_rewrite(std::string_view session_id, std::string_view original_url,
                              std::string_view effective_upstream_url, bool scheme_changed, bool is_websocket_upgrade) {
  shared::trace_map_remote_rewrite(engine_log(), session_id, original_url, effective_upstream_url, scheme_changed,
                                   is_websocket_upgrade);
}

void trace_websocket_upgrade_skip_response(std::string_view session_id, const rules::RuleApplyOutcome& outcome) {
  shared::trace_websocket_upgrade_skip_response(engine_log(), session_id, outcome);
}

}  // namespace vantrel::protocols::http1
