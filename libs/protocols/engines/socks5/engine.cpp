#include "protocols/engines/socks5/engine.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "net/tunnel.hpp"
#include "net/upstream_connect.hpp"
#include "protocols/engines/http1/connect.hpp"
#include "protocols/engines/http1/engine.hpp"
#include "protocols/engines/transparent/detector.hpp"
#include "protocols/tls/mitm_gate.hpp"
#include "rules/bypass.hpp"
#include "utils/host_port.hpp"
#include "utils/log.hpp"

// g++ 12 pairs the coroutine frames of this file with the wrong allocation
// function once the logging branches are inlined; the warning is about the
// compiler's view, not the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::protocols::socks5 {
namespace {

using utils::Awaitable;
using utils::EngineStream;
using utils::ProxyError;
using utils::Result;

const auto& engine_log() {
  static const auto log = utils::log::logger("vantrel_protocols::engines::socks5::engine");
  return log;
}

// The default limits (30 s connect, 10 s lookup), as for every CONNECT destination.
constexpr net::UpstreamTimeouts kTimeouts{};

// Both replies the server sends name no bound address: 0.0.0.0:0.
constexpr std::string_view kBindHost = "0.0.0.0";

// Greeting, method choice and, when chosen, the username/password
// sub-negotiation. Each message the client sends has its own time limit.
Awaitable<Result<void>> negotiate_method(EngineStream& client, const Socks5Engine& engine,
                                         const std::string& connection_id) {
  const auto& log = engine_log();
  client.expires_after(engine.options.handshake_read_limit);
  auto greeting = co_await read_socks5_greeting(client);
  if (!greeting) co_return utils::fail(std::move(greeting).error());
  VANTREL_LOG_DEBUG(log, "[{}][AUTH] SOCKS5 greeting received: {} methods offered", connection_id,
                    greeting->methods.size());

  const Socks5AuthMethod method = choose_method(greeting->methods, engine.auth.require_auth);
  if (method == Socks5AuthMethod::NoAcceptable) {
    if (engine.auth.require_auth) {
      VANTREL_LOG_WARN(log, "[{}][AUTH] Client doesn't support username/password authentication", connection_id);
    } else {
      VANTREL_LOG_WARN(log, "[{}][AUTH] No supported authentication methods", connection_id);
    }
    auto sent = co_await send_socks5_method_choice(client, method);
    if (!sent) co_return utils::fail(std::move(sent).error());
    co_return utils::fail(ProxyError::invalid_socks5_request(engine.auth.require_auth
                                                                 ? "No acceptable authentication method"
                                                                 : "No supported authentication method"));
  }
  auto sent = co_await send_socks5_method_choice(client, method);
  if (!sent) co_return utils::fail(std::move(sent).error());
  VANTREL_LOG_DEBUG(log, "[{}][AUTH] 认证方法已协商 | method={}", connection_id, method);
  if (method != Socks5AuthMethod::UsernamePassword) co_return Result<void>{};

  client.expires_after(engine.options.handshake_read_limit);
  auto offer = co_await read_socks5_auth_request(client);
  if (!offer) co_return utils::fail(std::move(offer).error());
  // The password is never logged.
  VANTREL_LOG_DEBUG(log, "[{}][AUTH] SOCKS5 authentication request: username={}", connection_id, offer->username);
  const auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const bool accepted = check_socks5_credentials(bytes(offer->username), bytes(offer->password), engine.auth);
  auto answered = co_await send_socks5_auth_response(client, accepted);
  if (!answered) co_return utils::fail(std::move(answered).error());
  if (!accepted) co_return utils::fail(ProxyError::invalid_socks5_request("Authentication failed"));
  VANTREL_LOG_DEBUG(log, "[{}][AUTH] ✓ 认证成功", connection_id);
  co_return Result<void>{};
}

// The whole handshake up to a CONNECT request; BIND and UDP ASSOCIATE are
// answered CommandNotSupported and end the connection.
Awaitable<Result<Socks5Request>> read_connect_request(EngineStream& client, const Socks5Engine& engine,
                                                      const std::string& connection_id) {
  auto negotiated = co_await negotiate_method(client, engine, connection_id);
  if (!negotiated) co_return utils::fail(std::move(negotiated).error());
  client.expires_after(engine.options.handshake_read_limit);
  auto request = co_await read_socks5_request(client);
  client.expires_never();
  if (!request) co_return utils::fail(std::move(request).error());
  VANTREL_LOG_INFO(engine_log(), "[{}][CMD] SOCKS5 {} | target={}:{}", connection_id, request->command, request->host,
                   request->port);
  if (request->command != Socks5Command::Connect) {
    VANTREL_LOG_ERROR(engine_log(), "[{}][CMD] ✗ 不支持的命令 | cmd={}", connection_id, request->command);
    auto sent = co_await send_socks5_reply(client, Socks5Reply::CommandNotSupported, kBindHost, 0);
    if (!sent) co_return utils::fail(std::move(sent).error());
    co_return utils::fail(ProxyError::invalid_socks5_request(fmt::format("Unsupported command: {}", request->command)));
  }
  co_return request;
}

// Relays until both sides are done; both streams are closed afterwards.
Awaitable<Result<net::TunnelCounts>> raw_tunnel(EngineStream& client, utils::BoxedStream upstream) {
  auto counts = co_await net::tunnel_bidirectional(client, *upstream);
  upstream->close();
  client.close();
  co_return counts;
}

}  // namespace

Socks5Reply reply_for_connect_error(const ProxyError& error) noexcept {
  if (error.kind() == ProxyError::Kind::DnsResolutionFailed) return Socks5Reply::HostUnreachable;
  if (error.kind() == ProxyError::Kind::ConnectionTimeout || error.is_timeout()) return Socks5Reply::HostUnreachable;
  switch (error.cause()) {
    case utils::ErrorCause::refused: return Socks5Reply::ConnectionRefused;
    case utils::ErrorCause::unresolved:
    case utils::ErrorCause::host_unreachable: return Socks5Reply::HostUnreachable;
    case utils::ErrorCause::network_unreachable: return Socks5Reply::NetworkUnreachable;
    case utils::ErrorCause::not_allowed: return Socks5Reply::NotAllowed;
    default: return Socks5Reply::GeneralFailure;
  }
}

Awaitable<Result<core::CompletedSessions>> Socks5Engine::handle_connection(std::string connection_id,
                                                                          const Socks5Engine& engine,
                                                                          core::ProxyContext& context) {
  const auto& log = engine_log();
  if (!context.connection.stream || !*context.connection.stream) {
    co_return utils::fail(ProxyError::internal("TCP stream missing in ProxyContext for SOCKS5"));
  }
  utils::BoxedStream client = std::move(*context.connection.stream);
  context.connection.stream.reset();
  VANTREL_LOG_INFO(log, "[{}][SOCKS5] ▶ 开始处理 | client={}", connection_id, context.connection.client_addr.to_string());

  auto request = co_await read_connect_request(*client, engine, connection_id);
  if (!request) {
    client->close();
    co_return utils::fail(std::move(request).error());
  }
  core::mark_engaged(context.connection);
  const core::RoutingContext& routing = context.routing;
  const std::string& host = request->host;
  // The typed host keeps a name's text out of any host:port splitting; an
  // address is matched against the lists in its usual form (an IPv6 request
  // spells out all eight groups, which no list entry does: "::1" is "::1").
  const utils::HostPort target{utils::Host::parse(host), request->port};
  const std::string listed = target.host.is_ip() ? target.host.address().to_string() : host;
  const bool bypassed = routing.bypass_mode && rules::should_bypass_host(*routing.bypass_mode, listed);

  // Connected before the reply, so that "succeeded" is true.
  auto upstream = co_await net::connect_upstream(target, core::downstream_for_host(routing, listed),
                                                 routing.dns_configs.get(), std::nullopt, kTimeouts,
                                                 net::destination_policy(routing.local_destinations_allowed),
                                                 routing.resolver.get());
  if (!upstream) {
    const Socks5Reply reply = reply_for_connect_error(upstream.error());
    VANTREL_LOG_WARN(log, "[{}][SOCKS5] ✗ 目标连接失败 | target={}:{} reply={} error={}", connection_id, host,
                     request->port, reply, upstream.error().to_string());
    (void)co_await send_socks5_reply(*client, reply, kBindHost, 0);
    client->close();
    co_return utils::fail(std::move(upstream).error());
  }
  utils::BoxedStream destination = std::move(upstream->stream);
  auto replied = co_await send_socks5_reply(*client, Socks5Reply::Succeeded, kBindHost, 0);
  if (!replied) {
    destination->close();
    client->close();
    co_return utils::fail(std::move(replied).error());
  }
  VANTREL_LOG_DEBUG(log, "[{}][SOCKS5] ✓ 握手完成，检测隧道协议", connection_id);

  if (bypassed) {
    VANTREL_LOG_INFO(log, "[{}][BYPASS] 域名在绕过列表中，使用透明隧道 | domain={}:{}", connection_id, host,
                     request->port);
    auto counts = co_await raw_tunnel(*client, std::move(destination));
    if (!counts) co_return utils::fail(std::move(counts).error());
    co_return core::CompletedSessions{};
  }

  auto detected = co_await transparent::detect_stream_protocol(*client, engine.options.client_first_wait);
  const bool client_silent = !detected && detected.error().is_timeout();
  if (!detected && !client_silent) {
    destination->close();
    client->close();
    co_return utils::fail(std::move(detected).error());
  }
  if (detected) {
    VANTREL_LOG_INFO(log, "[{}][DETECT] 检测到协议 | protocol={}", connection_id, core::display_name(*detected));
  }
  if (detected && *detected == core::DetectedProtocol::Http1) {
    // The HTTP/1 engine opens its own connections, by what the requests say.
    destination->close();
    VANTREL_LOG_DEBUG(log, "[ROUTE][{}] → HTTP/1.1 引擎", connection_id);
    context.connection.stream = std::move(client);
    context.connection.connection_id = connection_id;
    co_return co_await http1::Http1Engine::handle_connection(context);
  }
  if (detected && *detected == core::DetectedProtocol::Socks5) {
    VANTREL_LOG_ERROR(log, "[ROUTE] ✗ 不支持嵌套 SOCKS5 [{}]", connection_id);
    destination->close();
    client->close();
    co_return utils::fail(ProxyError::unsupported_protocol());
  }
  if (detected && *detected == core::DetectedProtocol::Tls) {
    const tls::MitmGateDecision gate =
        co_await tls::evaluate_mitm_gate(context.connection.cert_manager.get(), context.connection.enable_mitm);
    if (gate.allowed()) {
      // Decrypted as after a CONNECT; the requests open their own connections.
      destination->close();
      VANTREL_LOG_DEBUG(log, "[ROUTE] → HTTPS 引擎 (MITM) [{}]", connection_id);
      VANTREL_LOG_DEBUG(log, "[{}][ROUTE] → HTTPS 引擎 (MITM)", connection_id);
      context.connection.connection_id = connection_id;
      co_return co_await http1::intercept_tunnelled_tls(context, std::move(client), target.authority(), host,
                                                        "SOCKS5");
    }
    // Not decrypted, but recorded as its tunnel, as the same stream through CONNECT is.
    VANTREL_LOG_INFO(log, "[{}][TUNNEL] TLS 未拦截，使用原始 TCP 隧道 | target={}:{} reason={}", connection_id, host,
                     request->port, tls::as_str(*gate.skip));
    destination->close();
    context.connection.connection_id = connection_id;
    const std::string authority = target.authority();
    const std::string session_id =
        co_await http1::start_tls_session(*context.hooks.hooks, connection_id, authority, "SOCKS5",
                                          core::SessionPhase::ConnectTunnel, http1::https_url_authority(authority));
    auto tunnelled =
        co_await http1::tunnel_refused_tls(context, *client, authority, listed, session_id, *gate.skip, "SOCKS5");
    client->close();
    co_return tunnelled;
  } else if (client_silent) {
    VANTREL_LOG_INFO(log, "[ROUTE] → 原始 TCP 隧道 (客户端等待服务端先发送) [{}] | target={}:{}", connection_id, host,
                     request->port);
  } else {
    VANTREL_LOG_WARN(log, "[ROUTE] → 原始 TCP 隧道 [{}] | target={}:{}", connection_id, host, request->port);
  }
  auto counts = co_await raw_tunnel(*client, std::move(destination));
  if (!counts) co_return utils::fail(std::move(counts).error());
  VANTREL_LOG_INFO(log, "[{}][TUNNEL] ✓ 隧道关闭 | sent={} recv={}", connection_id, counts->forward, counts->backward);
  co_return core::CompletedSessions{};
}

}  // namespace vantrel::protocols::socks5
