#include "protocols/engines/http1/bypass_forward.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "protocols/engines/http1/logs.hpp"
#include "net/tunnel.hpp"
#include "net/upstream_connect.hpp"
#include "protocols/engines/http1/body_relay.hpp"
#include "protocols/engines/http1/chunked.hpp"
#include "protocols/engines/http1/header_edit.hpp"
#include "protocols/engines/http1/idle_limited_reads.hpp"
#include "protocols/engines/http1/request_head_writer.hpp"
#include "protocols/engines/http1/response_head_reader.hpp"
#include "protocols/engines/http1/response_relay.hpp"
#include "protocols/engines/http1/response_writer.hpp"
#include "protocols/engines/http1/upstream_request.hpp"
#include "protocols/exchange/destination.hpp"
#include "utils/log.hpp"
#include "utils/stream.hpp"

// g++ 12 pairs the coroutine frames of this file with the wrong allocation
// function once the logging branches are inlined; the warning is about the
// compiler's view, not the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::protocols::http1 {
namespace {

using utils::Awaitable;
using utils::ProxyError;
using utils::Result;

constexpr net::UpstreamTimeouts kTimeouts{std::chrono::seconds(30), std::chrono::seconds(10)};

// The request, prepared as any forwarded request is, head and body by its
// framing, with no limiter and no capture; each read of the body must bring
// bytes within `body_idle_limit`.
Awaitable<Result<void>> send_request_upstream(utils::EngineStream& client, ReadBuffer& client_buffer,
                                              utils::EngineStream& upstream, const Http1Request& request,
                                              std::chrono::milliseconds body_idle_limit) {
  Http1Request outgoing = request;
  prepare_request_for_upstream(outgoing);
  std::string head;
  if (auto built = write_request_head(outgoing, head); !built) co_return built;

  std::optional<TokenBucket> no_limit;
  auto written = co_await send_request_head(upstream, head, no_limit);
  if (!written) co_return written;
  VANTREL_LOG_INFO(helper_log(), "请求限速配置 {}", "None");

  if (request.framing.kind != FramingKind::None) {
    IdleLimitedReads body_source(client, body_idle_limit);
    auto relayed = co_await relay_body_with_preview(request.framing, body_source, upstream, client_buffer, no_limit,
                                                    nullptr, nullptr);
    if (!relayed) co_return utils::fail(on_request_side(std::move(relayed).error()));
  }
  auto flushed = co_await flush_request(upstream);
  co_return flushed;
}

// Bytes one side already sent past what was read of it go to the other side
// before the tunnel carries the rest.
Awaitable<Result<void>> hand_over(utils::EngineStream& destination, ReadBuffer& buffer) {
  if (buffer.empty()) co_return Result<void>{};
  auto written = co_await destination.write_all(buffer.data());
  if (!written) {
    co_return utils::fail(
        ProxyError::connection_failed(fmt::format("Failed to write body data: {}", written.error().text()))
            .caused_by(written.error()));
  }
  buffer.clear();
  co_return Result<void>{};
}

// The response (after any interim ones), passed on by its framing. True when
// the exchange left the client connection fit for another request.
Awaitable<Result<bool>> relay_response(utils::EngineStream& client, ReadBuffer& client_buffer,
                                       utils::EngineStream& upstream, const Http1Request& request) {
  const auto start = std::chrono::steady_clock::now();
  ReadBuffer upstream_buffer;
  std::optional<TokenBucket> no_limit;
  auto read = co_await read_final_response_head(start, client, upstream, upstream_buffer, request.method);
  if (!read) co_return utils::fail(std::move(read).error());
  Http1Response& response = read->response;

  const bool until_close = response.framing.kind == FramingKind::UntilClose;
  if (until_close) {
    // Only the close ends this body, so the client must not wait for more.
    remove_keep_alive_header(response.headers);
    set_header(response.headers, "Connection", "close");
  }
  auto head = co_await write_response_head(client, response, no_limit);
  if (!head) co_return utils::fail(std::move(head).error());

  if (response.status_code == 101) {
    // The connection has left HTTP: from here both sides talk their own
    // protocol, as before the proxy looked at it.
    auto flushed = co_await flush_response(client);
    if (!flushed) co_return utils::fail(std::move(flushed).error());
    auto early_down = co_await hand_over(client, upstream_buffer);
    if (!early_down) co_return utils::fail(std::move(early_down).error());
    auto early_up = co_await hand_over(upstream, client_buffer);
    if (!early_up) co_return utils::fail(std::move(early_up).error());
    auto tunnelled = co_await net::tunnel_bidirectional(client, upstream);
    if (!tunnelled) co_return utils::fail(std::move(tunnelled).error());
    co_return false;
  }

  if (response.framing.kind != FramingKind::None) {
    auto relayed = co_await relay_body_with_preview(response.framing, upstream, client, upstream_buffer, no_limit,
                                                    nullptr, nullptr);
    if (!relayed) co_return utils::fail(std::move(relayed).error());
  }
  auto flushed = co_await flush_response(client);
  if (!flushed) co_return utils::fail(std::move(flushed).error());
  co_return !until_close && request_keep_alive(request) && response_keep_alive(response);
}

}  // namespace

Awaitable<Result<bool>> transparent_http_forward(utils::EngineStream& client, ReadBuffer& client_buffer,
                                                 const Http1Request& request, const exchange::Destination& destination,
                                                 std::string_view connection_id, const core::RoutingContext& routing,
                                                 std::chrono::milliseconds body_idle_limit) {
  const net::DownstreamHandle& downstream = core::downstream_for_host(routing, destination.host);
  auto connected = co_await net::connect_target(kTimeouts, destination.authority, downstream, routing.dns_configs.get(),
                                                net::destination_policy(routing.local_destinations_allowed),
                                                routing.resolver.get());
  if (!connected) co_return utils::fail(std::move(connected).error());
  utils::EngineStream& upstream = *connected->stream;

  std::fputs(fmt::format("Connection {}: HTTP bypassed\n", connection_id).c_str(), stdout);

  auto sent = co_await send_request_upstream(client, client_buffer, upstream, request, body_idle_limit);
  if (!sent) {
    upstream.close();
    co_return utils::fail(std::move(sent).error());
  }
  auto relayed = co_await relay_response(client, client_buffer, upstream, request);
  upstream.close();
  co_return relayed;
}

}  // namespace vantrel::protocols::http1
