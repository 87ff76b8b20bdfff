#include "protocols/engines/http1/engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include "protocols/engines/http1/logs.hpp"
#include "core/status_page.hpp"
#include "crypto/manager.hpp"
#include "net/own_listener.hpp"
#include "protocols/engines/http1/bypass_forward.hpp"
#include "protocols/engines/http1/connect.hpp"
#include "protocols/engines/http1/message_io.hpp"
#include "protocols/engines/http1/request_target.hpp"
#include "protocols/engines/http1/root_ca_download.hpp"
#include "protocols/engines/shared/rule_actions.hpp"
#include "protocols/exchange/destination.hpp"
#include "protocols/exchange/exchange.hpp"
#include "rules/bypass.hpp"
#include "utils/log.hpp"
#include "utils/stream.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::http1 {
namespace {

using utils::Awaitable;
using utils::ProxyError;

// How the plain connection loop runs its exchanges.
constexpr exchange::ExchangeOptions kPlainLoop = exchange::ExchangeOptions::plain_http1();

// "/ssl", "/ssl?..." and "/ssl/...", case-sensitive: the root certificate page.
bool is_root_certificate_path(std::string_view target) {
  return target == "/ssl" || target.starts_with("/ssl?") || target.starts_with("/ssl/");
}

// Whether `host` is this machine's own name, as other devices on the network
// call it: its host name, or that name in the mDNS ".local" domain (a final
// dot aside, letter case aside). Nothing is looked up.
bool names_this_machine(std::string_view host) {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return false;
  const std::string_view own(buf.data());
  if (own.empty()) return false;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (utils::eq_ignore_ascii_case(host, own)) return true;
  constexpr std::string_view kMdns = ".local";
  return host.size() == own.size() + kMdns.size() && utils::eq_ignore_ascii_case(host.substr(0, own.size()), own) &&
         utils::eq_ignore_ascii_case(host.substr(own.size()), kMdns);
}

// Whether the request's destination is one of this proxy's own listeners: a
// client whose proxy is set asking for http://<this machine>:8800/ssl names
// the proxy as a destination, not as its proxy. Addresses, localhost and
// this machine's own name are recognised; a name is never looked up here.
bool names_proxy_itself(const exchange::Destination& destination) {
  namespace ip = boost::asio::ip;
  const auto reached = [&destination](std::initializer_list<ip::address> addresses) {
    return std::ranges::any_of(addresses, [&destination](const ip::address& a) {
      return net::is_own_listener(ip::tcp::endpoint(a, destination.port));
    });
  };
  boost::system::error_code ec;
  const ip::address address = ip::make_address(destination.host, ec);
  if (!ec) return reached({address});
  const bool local_name = utils::eq_ignore_ascii_case(destination.host, "localhost");
  // The listeners are asked first: almost no request names the proxy's port,
  // and then this machine's name is not needed.
  if (!reached({ip::address_v4::loopback(), ip::address_v6::loopback()})) return false;
  return local_name || names_this_machine(destination.host);
}

// A head the reader refused (framed two ways, malformed, too long) gets a 400
// before the connection ends; a client that closed gets nothing.
bool deserves_bad_request(const ProxyError& error) {
  return error.kind() == ProxyError::Kind::InvalidHttpRequest && error.cause() != utils::ErrorCause::end_of_stream;
}

Awaitable<void> answer_bad_request(utils::EngineStream& client, const ProxyError& error) {
  const std::string body = error.text() + "\n";
  const std::string answer = fmt::format(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
  auto written = co_await client.write_all(std::string_view(answer));
  if (written) (void)co_await client.flush();
}

}  // namespace

Awaitable<utils::Result<core::CompletedSessions>> Http1Engine::handle_connection(core::ProxyContext& context) {
  auto taken = core::take_client_stream(context.connection);
  if (!taken) co_return utils::fail(std::move(taken).error());
  utils::BoxedStream client = std::move(*taken);
  const std::string connection_id = context.connection.connection_id;
  const core::RoutingContext& routing = context.routing;

  ReadBuffer buffer;
  ReadBuffer upstream_buffer;
  std::filesystem::path body_dir;
  if (context.hooks.body_cache_dir) body_dir = *context.hooks.body_cache_dir;
  Http1MessageIo io(*client, buffer, *context.hooks.hooks, body_dir);
  exchange::Connection connection{.client = *client,
                                  .buffer = buffer,
                                  .upstream_buffer = upstream_buffer,
                                  .connection_id = connection_id,
                                  .hooks = *context.hooks.hooks,
                                  .routing = routing,
                                  .body_dir = body_dir,
                                  .io = io,
                                  .completed_sessions = {},
                                  .handled_requests = 0,
                                  .watch = {},
                                  .tunnel = nullptr,
                                  .stream_id = std::nullopt};

  for (;;) {
    auto head = co_await read_next_request_head(*client, buffer);
    if (!head && head.error().is_timeout()) {
      VANTREL_LOG_DEBUG(engine_log(), "Connection {} keep-alive timeout after {} requests", connection_id,
                        connection.handled_requests);
      break;
    }
    if (!head) {
      if (deserves_bad_request(head.error())) co_await answer_bad_request(*client, head.error());
      if (connection.handled_requests == 0) {
        client->close();
        co_return utils::fail(std::move(head).error());
      }
      VANTREL_LOG_DEBUG(engine_log(), "Connection {} closed after {} requests (parse error: {})", connection_id,
                        connection.handled_requests, head.error().text());
      break;
    }
    Http1Request request = std::move(*head);
    if (connection.handled_requests == 0) core::mark_engaged(context.connection);
    const bool keep_alive = request_keep_alive(request);
    VANTREL_LOG_DEBUG(engine_log(), "Connection {}: {} {} (keep-alive: {})", connection_id, request.method,
                      shared::loggable_url(request.target), keep_alive);

    // Where the request goes, decided once: an absolute-form target names it,
    // whatever the Host field says.
    auto destination = exchange::parse_destination(request.target, find_header(request, "host"));
    // A request naming the proxy itself as its destination gets what a direct
    // one gets: the root download, or the status page, never a loop back in.
    const bool to_itself = destination && destination->absolute && names_proxy_itself(*destination);
    if (to_itself && !is_root_certificate_path(exchange::origin_form_target(request.target))) {
      VANTREL_LOG_INFO(engine_log(), "[{}] 检测到请求代理自身，返回状态页 | target={}", connection_id,
                       destination->authority);
      auto written = co_await client->write_all(core::STATUS_PAGE);
      if (written) (void)co_await client->shutdown_write();
      client->close();
      co_return std::move(connection.completed_sessions);
    }
    if (to_itself || is_root_certificate_path(request.target)) {
      // The root in memory, which signs the host certificates, whatever the file holds now.
      std::optional<std::string> root_pem;
      if (context.connection.cert_manager) root_pem = context.connection.cert_manager->root_ca_pem();
      co_await download_root_ca(*client, connection_id, std::move(root_pem));
      client->close();
      co_return std::move(connection.completed_sessions);
    }
    if (utils::eq_ignore_ascii_case(request.method, "CONNECT")) {
      auto connected = co_await handle_connect_request(context, std::move(client), std::move(buffer),
                                                       std::move(request.target),
                                                       std::move(connection.completed_sessions));
      co_return connected;
    }

    const bool bypassed = destination && routing.bypass_mode &&
                          rules::should_bypass_host(*routing.bypass_mode, destination->host);
    exchange::Reuse reuse = exchange::Reuse::Close;
    if (bypassed) {
      VANTREL_LOG_INFO(engine_log(), "连接 {}：域名: {} 在绕过列表中，直接转发 HTTP 请求", connection_id,
                       destination->host);
      auto forwarded =
          co_await transparent_http_forward(*client, buffer, request, *destination, connection_id, routing);
      if (!forwarded) {
        client->close();
        co_return utils::fail(std::move(forwarded).error());
      }
      ++connection.handled_requests;
      reuse = keep_alive && *forwarded ? exchange::Reuse::Keep : exchange::Reuse::Close;
    } else {
      const auto start = std::chrono::steady_clock::now();
      if (!destination) {
        client->close();
        co_return utils::fail(std::move(destination).error());
      }
      auto ended = co_await exchange::run_exchange(connection, std::move(request), start, std::move(*destination),
                                                 keep_alive, kPlainLoop);
      if (!ended) {
        client->close();
        co_return utils::fail(std::move(ended).error());
      }
      reuse = *ended;
    }
    if (reuse == exchange::Reuse::Abandon) {
      client->close();
      co_return std::move(connection.completed_sessions);
    }
    if (reuse == exchange::Reuse::CloseNow) break;
    if (reuse == exchange::Reuse::Close) {
      VANTREL_LOG_DEBUG(engine_log(), "Connection {} closing (no keep-alive)", connection_id);
      break;
    }
  }
  VANTREL_LOG_INFO(engine_log(), "Connection {} completed with {} sessions (handled_requests={})", connection_id,
                   connection.completed_sessions.size(), connection.handled_requests);
  client->close();
  co_return std::move(connection.completed_sessions);
}

}  // namespace vantrel::protocols::http1
