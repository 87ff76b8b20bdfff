#pragma once
// A plain proxy request for a host on the bypass list: sent to its destination
// without a session, rules, breakpoints or capture, and its response passed
// back untouched. The request and one response are each relayed by their
// framing, so the connection can carry the client's next request; nothing of
// it is handed raw to the first host's server.
#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/proxy_context.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "utils/error.hpp"

namespace vantrel::utils {
class EngineStream;
}  // namespace vantrel::utils

namespace vantrel::protocols::exchange {
struct Destination;
}  // namespace vantrel::protocols::exchange

namespace vantrel::protocols::http1 {

// `client_buffer` holds the bytes read past the request head; what follows the
// request's body stays in it for the next request. Returns whether the client
// connection may carry another request (the response allowed it and was
// delimited by its framing). `destination` is where the request goes (see
// exchange::parse_destination). Errors end the connection: the connect
// (nothing written to the client then) and the relays. Each read of the
// request body must bring bytes within `body_idle_limit`.
boost::asio::awaitable<utils::Result<bool>> transparent_http_forward(utils::EngineStream& client,
                                                                     ReadBuffer& client_buffer,
                                                                     const Http1Request& request,
                                                                     const exchange::Destination& destination,
                                                                     std::string_view connection_id,
                                                                     const core::RoutingContext& routing,
                                                                     std::chrono::milliseconds body_idle_limit =
                                                                         kRequestBodyIdleLimit);

}  // namespace vantrel::protocols::http1
