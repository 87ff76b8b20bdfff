#pragma once
// The HTTP/1 engine: one client connection that speaks HTTP/1 to the proxy,
// from its first request head to its end. Each head is routed to one
// handler: the root certificate page, CONNECT, a bypassed host, or the
// request pipeline (rules, forwarding, the response relay). Requests on one
// connection are handled strictly one after the other; bytes of a pipelined
// next request that arrived early stay in the connection's read buffer.
#include <boost/asio/awaitable.hpp>

#include "core/protocol/protocol_stack.hpp"
#include "core/proxy_context.hpp"
#include "utils/error.hpp"

namespace vantrel::protocols::http1 {

class Http1Engine {
 public:
  // Takes the client stream out of the context (Internal "TCP stream missing
  // in ProxyContext" when there is none) and closes it on every way out. Ok:
  // the records of the sessions that finished on the connection. An error of
  // the first head, or of a handler, ends the connection with that error.
  static boost::asio::awaitable<utils::Result<core::CompletedSessions>> handle_connection(
      core::ProxyContext& context);
};

}  // namespace vantrel::protocols::http1
