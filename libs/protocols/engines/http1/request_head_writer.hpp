#pragma once
// A request head in its wire form, as the relay sends it upstream. Nothing
// that could end a line early reaches the wire: every name must be a token
// and no value may hold CR, LF or NUL.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/throttle.hpp"

#include "protocols/engines/http1/parser.hpp"
#include "utils/error.hpp"

namespace vantrel::utils {
class EngineStream;
}  // namespace vantrel::utils

namespace vantrel::protocols::http1 {

// Appends "METHOD SP target SP HTTP/1.1" CR LF, one "name: value" CR LF per
// map entry in map order, and the empty line. A Set-Cookie entry, whose
// repeated fields the merging insert joined with line feeds, goes back out as
// one line per cookie. Refuses (InvalidHttpRequest, appending nothing) a
// method that is not a token, a target that is empty or holds SP, a control
// byte or DEL, an invalid name or an invalid value.
utils::Result<void> write_request_head(const Http1Request& request, std::string& out);

// `head` as write_request_head made it, onto the upstream connection. Paced,
// it goes line by line so every line waits for its own allowance ("request
// line", "header", "header terminator"); unpaced, in one write, and a failure
// is then named after the piece that write began with.
boost::asio::awaitable<utils::Result<void>> send_request_head(utils::EngineStream& upstream, const std::string& head,
                                                              std::optional<net::TokenBucket>& limiter);

// Flushes the upstream connection; a failure is ConnectionFailed "Failed to
// flush request: {}".
boost::asio::awaitable<utils::Result<void>> flush_request(utils::EngineStream& upstream);

}  // namespace vantrel::protocols::http1
