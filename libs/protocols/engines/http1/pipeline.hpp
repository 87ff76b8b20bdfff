#pragma once
// One plain proxy request through the HTTP/1 engine: the session opened, the
// forward rules matched and their request steps applied, a local answer when a
// rule gives one, otherwise the destination connected and the request
// forwarded, then the response relayed (streamed) or read whole and written
// (when redirects are followed or response-stage rules need the whole
// response), the session completed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/protocol/hooks.hpp"
#include "core/protocol/stack.hpp"
#include "core/proxy_context.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "protocols/exchange/destination.hpp"
#include "protocols/exchange/options.hpp"
#include "protocols/exchange/reuse.hpp"
#include "utils/error.hpp"

namespace vantrel::utils {
class EngineStream;
}  // namespace vantrel::utils

namespace vantrel::protocols::http1 {

// What the connection loop keeps for the whole connection.
struct Http1Connection {
  utils::EngineStream& client;
  // The connection's one read buffer: what arrived past the current head.
  ReadBuffer& buffer;
  const std::string& connection_id;
  core::ProtocolHooks& hooks;
  const core::RoutingContext& routing;
  std::filesystem::path body_dir;
  core::CompletedSessions completed_sessions;
  std::uint64_t handled_requests = 0;
};

// `start` was taken when the head had been read; `destination` is where the
// request goes; `request_keep_alive` is what the request asked for. The answer
// says what becomes of the connection.
boost::asio::awaitable<utils::Result<exchange::Reuse>> run_request_pipeline(
    Http1Connection& connection, Http1Request request, std::chrono::steady_clock::time_point start,
    exchange::Destination destination, bool request_keep_alive, const exchange::ExchangeOptions& options);

}  // namespace vantrel::protocols::http1
