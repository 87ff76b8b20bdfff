#include "protocols/engines/http1/mitm_requests.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocols/engines/http1/logs.hpp"
#include "protocols/engines/http1/message_io.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "protocols/exchange/exchange.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::http1 {
namespace {

using utils::Awaitable;
using utils::ProxyError;

// How long the answer to a client's close_notify may take to leave.
constexpr std::chrono::seconds kCloseNotifyLimit{5};

// The Host value with its port, or with the tunnel's port when it names none
// (a bracketed address has one exactly when "]:" follows it): a tunnel to
// port 8443 is not sent to 443.
std::string tunnel_authority(std::string_view host_value, std::uint16_t default_port) {
  const bool has_port = host_value.find('[') != std::string_view::npos
                            ? host_value.find("]:") != std::string_view::npos
                            : host_value.find(':') != std::string_view::npos;
  if (has_port) return std::string(host_value);
  return std::string(host_value) + ":" + std::to_string(default_port);
}

}  // namespace

exchange::Destination tunnel_destination(const Http1Request& request, const std::string& host_value,
                                         std::uint16_t default_port, std::string_view scheme) {
  exchange::Destination destination;
  destination.scheme = std::string(scheme);
  destination.authority = tunnel_authority(host_value, default_port);
  destination.host_value = host_value;
  destination.origin_target = request.target;
  return destination;
}

exchange::TunnelFacts take_tunnel_facts(MitmTunnel& tunnel) {
  return exchange::TunnelFacts{.connect_session_id = std::move(tunnel.connect_session_id),
                               .tunnel_host = std::move(tunnel.tunnel_host),
                               .client_tls = std::move(tunnel.client_tls),
                               .client_handshake_ms = tunnel.client_handshake_ms,
                               .secure = std::move(tunnel.secure),
                               .tls_reported = false,
                               .held = std::nullopt,
                               .protocol = tunnel.plain ? "HTTP" : "HTTPS",
                               .converted = {},
                               .shared = nullptr,
                               .plain = tunnel.plain};
}

Awaitable<utils::Result<core::CompletedSessions>> handle_mitm_tls_requests(core::ProxyContext& context,
                                                                          MitmTunnel tunnel, bool* exchanged) {
  utils::BoxedStream client = std::move(tunnel.client);
  const exchange::ExchangeOptions options = tunnel.options;
  const std::string& connection_id = context.connection.connection_id;
  // A plain tunnel's lines read as the plain connection loop's.
  const std::string_view kind = tunnel.plain ? "Connection" : "TLS Connection";
  utils::ReadBuffer buffer;
  utils::ReadBuffer upstream_buffer;
  std::filesystem::path body_dir;
  if (context.hooks.body_cache_dir) body_dir = *context.hooks.body_cache_dir;
  // A request body may pause as long as the loop waits for a head.
  Http1MessageIo io(*client, buffer, *context.hooks.hooks, body_dir, tunnel.head_limit);
  exchange::TunnelFacts facts = take_tunnel_facts(tunnel);
  exchange::Connection connection{.client = *client,
                                  .buffer = buffer,
                                  .upstream_buffer = upstream_buffer,
                                  .connection_id = connection_id,
                                  .hooks = *context.hooks.hooks,
                                  .routing = context.routing,
                                  .body_dir = body_dir,
                                  .io = io,
                                  .completed_sessions = {},
                                  .handled_requests = 0,
                                  .watch = {},
                                  .tunnel = &facts,
                                  .stream_id = std::nullopt};
  // No destination connection outlives its tunnel.
  const auto close_all = [&] {
    client->close();
    if (facts.held) facts.held->stream->close();
  };

  for (;;) {
    auto head = co_await read_next_request_head(*client, buffer, tunnel.head_limit);
    const std::size_t done = connection.completed_sessions.size();
    if (!head && head.error().is_timeout()) {
      VANTREL_LOG_DEBUG(engine_log(), "{} {} keep-alive timeout after {} requests", kind, connection_id, done);
      break;
    }
    if (!head && head.error().cause() == utils::ErrorCause::end_of_stream && buffer.empty()) {
      // The client's close_notify between requests: answered with ours.
      client->expires_after(kCloseNotifyLimit);
      (void)co_await client->shutdown_write();
      client->expires_never();
    }
    if (!head) {
      // A client that closes before its first request (a connection opened
      // ahead of need and never used) ended the tunnel normally, with or
      // without its close_notify; bytes of a head it left unfinished did not.
      const utils::ErrorCause cause = head.error().cause();
      const bool closed_in_order = buffer.empty() && (cause == utils::ErrorCause::end_of_stream ||
                                                       cause == utils::ErrorCause::missing_close_notify);
      if (done == 0 && !closed_in_order) {
        close_all();
        co_return utils::fail(std::move(head).error());
      }
      VANTREL_LOG_DEBUG(engine_log(), "{} {} closed after {} requests (parse error: {})", kind, connection_id,
                        done, head.error().text());
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    Http1Request request = std::move(*head);
    core::mark_engaged(context.connection);
    const bool keep_alive = request_keep_alive(request);
    if (utils::eq_ignore_ascii_case(request.method, "CONNECT")) {
      close_all();
      co_return utils::fail(ProxyError::invalid_http_request("CONNECT method not supported over TLS connection"));
    }
    const std::string* host = find_header(request, "host");
    if (host == nullptr) {
      close_all();
      co_return utils::fail(ProxyError::invalid_http_request("缺少 Host 头"));
    }
    exchange::Destination destination =
        tunnel_destination(request, *host, tunnel.default_port, tunnel.plain ? "http" : "https");
    if (exchanged != nullptr) *exchanged = true;
    auto ended = co_await exchange::run_exchange(connection, std::move(request), start, std::move(destination),
                                               keep_alive, options);
    if (!ended) {
      close_all();
      co_return utils::fail(std::move(ended).error());
    }
    if (*ended == exchange::Reuse::Keep) continue;
    if (*ended == exchange::Reuse::Close) {
      VANTREL_LOG_DEBUG(engine_log(), "{} {} closing (no keep-alive)", kind, connection_id);
    }
    break;
  }
  close_all();
  co_return std::move(connection.completed_sessions);
}

}  // namespace vantrel::protocols::http1
