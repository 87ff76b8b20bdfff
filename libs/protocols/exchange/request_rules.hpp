#pragma once
// The request stage of the matched rules as the driver runs it: the request
// steps in list order (forward rewrites, upstream proxy, modifications,
// delays, breakpoints, DNS choice, speed limits), each seeing what the ones
// before it did, and the client's body held whole when a step must see it.
#include <boost/asio/awaitable.hpp>

#include "protocols/exchange/exchange_state.hpp"
#include "protocols/exchange/message_io.hpp"
#include "utils/error.hpp"

namespace vantrel::protocols::exchange {

// Runs `ex.match`'s request steps on `ex.working`; the first failing step's
// error ends it. Sets the throttle of `ex.rules` and marks its request stage
// done.
boost::asio::awaitable<utils::Result<void>> apply_request_steps(MessageIo& io, ExchangeState& ex);

// A client that sent "Expect: 100-continue" holds its body back until it hears
// "100 Continue" (curl for a second). The destination's own answer would only
// be read after the body, so the proxy gives it, once, just before it first
// reads the body, and does not ask the destination again.
boost::asio::awaitable<utils::Result<void>> invite_body(MessageIo& io, ExchangeState& ex);

}  // namespace vantrel::protocols::exchange
