#pragma once
// The response stage of the matched rules over a response held in memory (a
// local answer, a failure response, or a destination response read whole),
// and the paced writer of byte blocks that the relays send from memory.
//
// The stage takes exactly one of three routes, in this order:
// 1. a pending local answer (`outcome.map_local`) or filter-guarded rules
//    (`outcome.deferred_response_rules`): apply_response_filter_rules;
// 2. response actions (`outcome.response_actions`), in list order;
// 3. otherwise the extra response headers, then the response breakpoints.
// Later steps see what earlier ones did: an action after a local answer works
// on the answer, a breakpoint sees the modifications before it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/throttle.hpp"
#include "protocols/engines/http1/exchange_rule_state.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "utils/error.hpp"

namespace vantrel::utils {
class EngineStream;
}  // namespace vantrel::utils

namespace vantrel::protocols::http1 {

// Runs the stage's route over `response` in place and then makes its framing
// fields agree with its body (fix_response_framing_headers). Writes nothing.
// The first failing step's error ends it; the response keeps the changes
// made before that step.
boost::asio::awaitable<utils::Result<void>> send_synthetic_response(Http1Response& response,
                                                                    const ExchangeRuleState& state);

// Route 1: the pending local answer replaces the response, then each
// filter-guarded rule runs its actions when its filter matches the response
// (always without a filter), with the rule trace. Does not fix the framing.
boost::asio::awaitable<utils::Result<void>> apply_response_filter_rules(Http1Response& response,
                                                                        const ExchangeRuleState& state);

// Route 2: the response actions in list order (a local answer replaces the
// response, modifications, single breakpoints, delays), then the extra
// response headers when no body operation exists. Does not fix the framing.
boost::asio::awaitable<utils::Result<void>> apply_response_actions(Http1Response& response,
                                                                   const ExchangeRuleState& state);

// Writes `block` in pieces of at most 8192 bytes, each after the limiter
// allowed it, under `label` ("Failed to write {label}: {error}"). An empty
// block writes nothing. Pieces already written stay written on failure.
boost::asio::awaitable<utils::Result<void>> throttle_if_configured(utils::EngineStream& writer,
                                                                   std::optional<net::TokenBucket>& limiter,
                                                                   std::span<const std::uint8_t> block,
                                                                   std::string_view label);

}  // namespace vantrel::protocols::http1
