#pragma once
// The road of a response the proxy makes itself: the HTTP/1 response with its
// standard reason phrase, fresh rule state so the response stage of the
// matched rules still runs on it, and the request snapshot that stage shows at
// breakpoints. Also two rule-trace events of the HTTP/1 engine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/routing_snapshot.hpp"
#include "protocols/engines/http1/exchange_rule_state.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "protocols/engines/shared/synthetic_response.hpp"
#include "rules/rule_outcome.hpp"

namespace vantrel::protocols::http1 {

// The phrase of the sixteen common codes; "Unknown" for every other code.
std::string_view status_reason_phrase(std::uint16_t status_code) noexcept;

// HTTP/1.1 with the table's phrase and copies of the fields, cookies and body
// (present, possibly empty). Adds no field of its own: the builders chose them.
Http1Response to_http1_response(const shared::SyntheticResponse& response);

// The state a synthetic response goes through the response stage with: the
// connection's speed limits and capture settings, and, when the request had a
// rule pass result (`match`), its throttle, breakpoints, response-stage work
// and pending local answer, counted as a local response. Its request-stage
// work and modification lists stay behind.
ExchangeRuleState for_synthetic_response(const core::RoutingSnapshot& routing, const rules::RuleApplyOutcome* match,
                                         std::optional<std::string> session_id);

// Replaces the state's request snapshot with one of `request` under `url`.
void store_request_snapshot(ExchangeRuleState& state, const Http1Request& request, std::string_view url);

// A forward-to-URL action rewrote a request at the request stage; logged
// always, at info level.
void trace_map_remote_rewrite(std::string_view session_id, std::string_view original_url,
                              std::string_view effective_upstream_url, bool scheme_changed, bool is_websocket_upgrade);

// The upstream switched to WebSocket, so the response stage will not run: logs
// that its pending work was skipped, when rule logging is on and there is any.
void trace_websocket_upgrade_skip_response(std::string_view session_id, const rules::RuleApplyOutcome& outcome);

}  // namespace vantrel::protocols::http1
