#pragma once
// Holding an HTTP/1 request or response at the breakpoints of its matched
// rules: each breakpoint that applies hands a snapshot of the message to the
// process-wide breakpoint manager, which shows it to the user and waits for a
// decision, and the decision is then applied to the message in place. A hold
// that times out, or that the manager refuses because too many wait, reads as
// continue.
#include <span>

#include <boost/asio/awaitable.hpp>

#include "core/breakpoint/events.hpp"
#include "protocols/engines/http1/exchange_rule_state.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "rules/rule_outcome.hpp"
#include "utils/error.hpp"

namespace vantrel::protocols::http1 {

// What the user's edits at request breakpoints changed of where the request
// goes, for the caller that routes it: a request whose URL was edited goes
// where the new one names.
struct RequestEdits {
  bool url_changed = false;  // a patch gave a target other than the one shown
  bool host_set = false;     // a patch gave Host a value other than the one shown

  friend bool operator==(const RequestEdits&, const RequestEdits&) = default;
};

// Whether a breakpoint of the list applies to the stage (its mode is the
// stage's or Both).
bool has_breakpoint_for_stage(std::span<const rules::BreakpointSpec> breakpoints,
                              core::breakpoint::BreakpointStage stage) noexcept;

// Every breakpoint of `state.outcome.breakpoints` whose mode includes the
// request stage and whose condition holds, in list order, each on the request
// as the earlier ones left it. A patch replaces the method, the target, the
// whole header map or the body (status fields are ignored here); what the
// patches changed of the URL and Host is the result. A user abort is
// RuleActionFailed "BP_ABORT_REQUEST|断点手动中止（request）"; later
// breakpoints are not looked at. Without an installed manager nothing happens
// (a warning is logged).
boost::asio::awaitable<utils::Result<RequestEdits>> evaluate_request_breakpoints(Http1Request& request,
                                                                                 const ExchangeRuleState& state);

// The response stage's counterpart. A patch replaces the status, the reason,
// the header map with the Set-Cookie list, or the body. A user abort turns
// the response into the 499 "Breakpoint Aborted" answer (only the marker
// header, the body "aborted by breakpoint") and the evaluation goes on with
// it; it never fails.
boost::asio::awaitable<void> evaluate_response_breakpoints(Http1Response& response, const ExchangeRuleState& state);

// One breakpoint of a request-step or response-action list, run as if it were
// the state's only breakpoint. The caller's state is not changed.
boost::asio::awaitable<utils::Result<RequestEdits>> run_request_breakpoint(rules::BreakpointSpec breakpoint,
                                                                           Http1Request& request,
                                                                           const ExchangeRuleState& state);
boost::asio::awaitable<void> run_single_response_breakpoint(rules::BreakpointSpec breakpoint, Http1Response& response,
                                                            const ExchangeRuleState& state);

}  // namespace vantrel::protocols::http1
