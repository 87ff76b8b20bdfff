#pragma once
// One exchange, from its request head to its completion, for every request
// loop. The driver moves it through its phases in order (request head,
// request rules, connect, request body, response head, response rules,
// response body, complete), asks the rule stages once how it goes on
// (filters.hpp), completes its session on exactly one path, and answers its
// connection loop with one reuse value. The engine supplies its streams and
// its framing (MessageIo); where the loops differ, ExchangeOptions says how.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/protocol/protocol_hooks.hpp"
#include "core/protocol/protocol_stack.hpp"
#include "core/proxy_context.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "protocols/exchange/client_watch.hpp"
#include "protocols/exchange/destination.hpp"
#include "protocols/exchange/message_io.hpp"
#include "protocols/exchange/options.hpp"
#include "protocols/exchange/reuse.hpp"
#include "protocols/exchange/tunnel.hpp"
#include "utils/error.hpp"

namespace vantrel::protocols::exchange {

// What the connection loop keeps for the whole connection and lends to each
// of its exchanges. Everything referenced outlives the connection loop.
struct Connection {
  utils::EngineStream& client;
  // The connection's one read buffer: what arrived past the current head.
  utils::ReadBuffer& buffer;
  // What was read from the current destination, reused by every hop and exchange.
  utils::ReadBuffer& upstream_buffer;
  const std::string& connection_id;
  core::ProtocolHooks& hooks;
  const core::RoutingContext& routing;
  const std::filesystem::path& body_dir;
  MessageIo& io;
  core::CompletedSessions completed_sessions;
  std::uint64_t handled_requests = 0;
  // Notices the client leaving while an exchange waits on its destination.
  ClientWatch watch;
  // The intercepted tunnel the requests arrive through; null on a plain
  // proxy connection.
  TunnelFacts* tunnel = nullptr;
  // The number of the HTTP/2 stream the exchange arrived on, counted from 1
  // per connection; none on HTTP/1.
  std::optional<std::uint32_t> stream_id;
};

// `start` was taken when the head had been read; `destination` is where the
// request goes; `request_keep_alive` is what the request asked for. Every
// session the exchange opened is completed before this returns, whatever the
// result; the answer says what becomes of the connection, an error ends it.
boost::asio::awaitable<utils::Result<Reuse>> run_exchange(Connection& connection, http1::Http1Request request,
                                                          std::chrono::steady_clock::time_point start,
                                                          Destination destination, bool request_keep_alive,
                                                          const ExchangeOptions& options);

}  // namespace vantrel::protocols::exchange
