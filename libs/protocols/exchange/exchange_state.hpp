#pragma once
// The state of one exchange, from its request head to its completion, as the
// driver and its filters share it. It lives in the driver's frame; nothing of
// it outlives the exchange.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/session_record.hpp"
#include "net/upstream_connect.hpp"
#include "protocols/engines/http1/exchange_rule_state.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "protocols/exchange/filters.hpp"
#include "protocols/exchange/phase.hpp"
#include "protocols/exchange/reuse.hpp"
#include "rules/breakpoint_records.hpp"
#include "rules/rule_outcome.hpp"
#include "rules/speed_limits.hpp"

namespace vantrel::protocols::exchange {

struct ExchangeState {
  std::chrono::steady_clock::time_point start;
  // The head as read; its header fields move to `working` once the session opened.
  http1::Http1Request request;
  http1::Http1Request working;  // every rewrite lands here
  std::string host_value;
  std::string authority;
  std::string scheme = "http";
  std::string session_id;
  std::string effective_url;
  std::string client_url;
  bool follow_redirects = false;
  std::optional<std::uint64_t> forward_timeout_ms;
  net::DownstreamHandle step_proxy;
  std::optional<std::string> dns_override;
  std::optional<rules::ThrottleConfig> throttle;
  // The rule pass result; absent when no rule matched.
  std::optional<rules::RuleApplyOutcome> match;
  http1::ExchangeRuleState rules;
  // What the rule stages answered, once their request steps ran.
  FilterDecision filters;
  std::uint32_t redirect_hops = 0;
  std::optional<rules::BreakpointRedirectContext> pending_redirect;
  // Body bytes left the client connection for the destination: they cannot
  // be sent again on a redirect hop.
  bool body_streamed = false;
  // The client holds its body back for "100 Continue"; it was told so (see invite_body).
  bool expects_continue = false;
  bool continue_sent = false;
  std::optional<core::BodyStorage> request_body_storage;
  // The client named the destination in the target (absolute form).
  bool absolute_target = false;
  // The destination was reached over a connection of another protocol than
  // the client's (an HTTP/2 request sent on as HTTP/1.1).
  bool converted = false;
  Phase phase = Phase::RequestHead;
  ReuseDecision reuse;
};

}  // namespace vantrel::protocols::exchange
