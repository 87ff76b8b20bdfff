#include "protocols/engines/http1/connect.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "protocols/engines/http1/logs.hpp"
#include "net/tunnel.hpp"
#include "net/upstream_connect.hpp"
#include "protocols/engines/http1/hooks.hpp"
#include "protocols/engines/http1/client_hello.hpp"
#include "protocols/engines/http1/mitm_requests.hpp"
#include "protocols/engines/http2/engine.hpp"
#include "protocols/tls/mitm_gate.hpp"
#include "protocols/tls/mitm_tls_handshake.hpp"
#include "net/tls.hpp"
#include "net/tls_alpn.hpp"
#include "crypto/manager.hpp"
#include "utils/text.hpp"
#include "protocols/engines/http1/request_target.hpp"
#include "protocols/engines/transparent/engine.hpp"
#include "rules/bypass.hpp"
#include "utils/host_port.hpp"
#include "utils/log.hpp"

// g++ 12 pairs the coroutine frames of this file with the wrong allocation
// function once the logging branches are inlined; the warning is about the
// compiler's view, not the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::protocols::http1 {

namespace {

// The lines of a TLS stream opened on the proxy's own port are the HTTPS
// engine's, under its target.
const auto& https_engine_log() {
  static const auto log = utils::log::logger("vantrel_protocols::engines::https::engine");
  return log;
}

utils::Result<void> connect_reply_error(utils::Result<void> outcome, std::string_view prefix) {
  if (outcome) return {};
  // Only the I/O error's own description survives into the reply texts.
  std::string text(prefix);
  text += outcome.error().description();
  return utils::fail(utils::ProxyError::connection_failed(std::move(text)).caused_by(outcome.error()));
}

using Clock = std::chrono::steady_clock;
using utils::ProxyError;

// Destinations get the same limits on every CONNECT way.
constexpr net::UpstreamTimeouts kTimeouts{std::chrono::seconds(30), std::chrono::seconds(10)};

constexpr std::string_view kProtocolLabel = "HTTP/1.1 CONNECT";
constexpr std::string_view kEstablished = "Connection Established";

using GateRefusal = tls::MitmSkipReason;

std::string_view gate_reason_name(GateRefusal r) { return tls::as_str(r); }

core::SslInterceptReason ssl_reason(GateRefusal r) {
  switch (r) {
    case GateRefusal::MitmDisabled: return core::SslInterceptReason::DomainNotEnabled;
    case GateRefusal::RootCaNotInstalled: return core::SslInterceptReason::RootCaNotInstalled;
    case GateRefusal::RootCaNotTrusted: return core::SslInterceptReason::RootCaNotTrusted;
  }
  return core::SslInterceptReason::Unknown;
}

// 127.0.0.0/8 and ::1 (also in the IPv4-mapped form a dual-stack listener reports).
bool is_loopback_client(const core::SocketAddr& client) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(client.ip, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

core::ResponseSslInfo ssl_note(GateRefusal refusal, const std::string& host, const core::SocketAddr& client) {
  core::ResponseSslInfo note;
  note.domain = host;
  note.client_ip = client.ip;
  note.encrypted = true;
  note.reason = ssl_reason(refusal);
  note.client_scope = is_loopback_client(client) ? core::SslClientScope::Local : core::SslClientScope::Lan;
  return note;
}

core::ResponseInfo established_response(const core::ResponseSslInfo& note) {
  core::ResponseInfo r;
  r.status_code = 200;
  r.status_message = std::string(kEstablished);
  r.http_version = "1.1";
  r.body_size = 0;
  r.body_truncated = false;
  r.content_length = 0;
  r.body_storage = "none";
  r.response_cancelled = false;
  r.ssl = note;
  return r;
}

// What both completions of the tunnel share. `scheme`: what the tunnel
// carried, "http" for a client that spoke plain HTTP inside it.
core::SessionCompleteInfo tunnel_completion(const std::string& target, const core::ResponseSslInfo& note,
                                           std::string_view label = kProtocolLabel,
                                           std::string_view scheme = "https") {
  core::SessionCompleteInfo done;
  done.protocol = std::string(label);
  done.method = "CONNECT";
  done.url = fmt::format("{}://{}", scheme, target);
  core::HeaderMap headers;
  headers.emplace_back("Host", target);
  done.request_headers = std::move(headers);
  done.response_ssl = note;
  return done;
}

std::uint64_t millis_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<std::uint64_t>(elapsed.count());
}

// A tunnel session that failed is completed with the error, so that it does
// not stay started; its record is not kept, since the branch ends with the
// error. `answered`: the 200 answer had gone out. `target_as_server`: no
// server was reached, so the target stands for it.
utils::Awaitable<void> report_tunnel_failure(core::ProtocolHooks& hooks, const std::string& session_id,
                                             const std::string& target, const core::ResponseSslInfo& note,
                                             const ProxyError& error, bool answered, bool target_as_server,
                                             std::string_view label = kProtocolLabel,
                                             std::string_view scheme = "https") {
  core::SessionCompleteInfo failed = tunnel_completion(target, note, label, scheme);
  if (target_as_server) failed.server_addr = target;
  if (answered) {
    failed.status_code = 200;
    failed.status_message = std::string(kEstablished);
  }
  failed.error = true;
  failed.error_msg = error.to_string();
  (void)co_await hooks::on_session_completed(session_id, std::move(failed), hooks);
}

const rules::BypassState& no_mode() {
  // A context built without modes behaves as with both lists switched off.
  static const auto mode = rules::BypassState::make();
  return *mode;
}

// The destination of a raw tunnel: through the downstream proxy when the
// downstream list names the host, else direct.
utils::Awaitable<utils::Result<net::UpstreamConnection>> connect_tunnel_destination(core::ProxyContext& context,
                                                                                    const std::string& target,
                                                                                    const std::string& host) {
  const core::RoutingContext& routing = context.routing;
  // The connection's own snapshot, taken when it was accepted.
  co_return co_await net::connect_target(kTimeouts, target, core::downstream_for_host(routing, host),
                                         routing.dns_configs.get(),
                                         net::destination_policy(routing.local_destinations_allowed),
                                         routing.resolver.get());
}

// The tunnel session, the gate having refused: connect, answer (a CONNECT
// client waits for one; a client that opened TLS on the port does not),
// relay, complete.
utils::Awaitable<utils::Result<core::CompletedSessions>> tunnel_way(core::ProxyContext& context,
                                                                    utils::EngineStream& client,
                                                                    const std::string& target, const std::string& host,
                                                                    const std::string& session_id,
                                                                    Clock::time_point connect_start,
                                                                    GateRefusal refusal,
                                                                    core::CompletedSessions completed_sessions,
                                                                    bool answer_first = true,
                                                                    std::string_view label = kProtocolLabel) {
  const std::string& connection_id = context.connection.connection_id;
  core::ProtocolHooks& hooks = *context.hooks.hooks;
  VANTREL_LOG_INFO(engine_log(), "[{}][{}][TUNNEL] 建立透明隧道 | target={} reason={}", connection_id, session_id,
                   target, gate_reason_name(refusal));
  const core::ResponseSslInfo note = ssl_note(refusal, host, context.connection.client_addr);

  auto upstream = co_await connect_tunnel_destination(context, target, host);
  if (!upstream) {
    // The client is told nothing: it sees its connection close.
    co_await report_tunnel_failure(hooks, session_id, target, note, upstream.error(), false, true, label);
    co_return utils::fail(std::move(upstream).error());
  }
  utils::EngineStream& destination = *upstream->stream;

  // Arguments are named values moved in (see ProtocolHooks on temporaries).
  std::optional<core::DnsResult> dns_result = upstream->dns_result;
  co_await hooks.on_upstream_timing(session_id, upstream->dns_ms, upstream->tcp_ms, std::move(dns_result));
  core::SocketAddr server_addr = core::to_socket_addr(upstream->server_addr);
  std::optional<core::SocketAddr> proxy_addr;
  if (upstream->downstream_proxy_addr) proxy_addr = core::to_socket_addr(*upstream->downstream_proxy_addr);
  co_await hooks.on_server_connected(session_id, std::move(server_addr), std::move(proxy_addr));

  if (answer_first) {
    auto sent = co_await client.write_all(transparent::kConnectEstablished);
    auto replied = connect_reply_send_error(std::move(sent));
    if (replied) {
      auto flushed = co_await client.flush();
      replied = connect_reply_flush_error(std::move(flushed));
    }
    if (!replied) {
      destination.close();
      co_await report_tunnel_failure(hooks, session_id, target, note, replied.error(), false, false, label);
      co_return utils::fail(std::move(replied).error());
    }
  }
  const std::uint64_t time_to_reply = millis_since(connect_start);

  core::ResponseInfo response = established_response(note);
  co_await hooks.on_response_received(session_id, std::move(response));
  co_await hooks.on_response_timing(session_id, time_to_reply, 0);
  // The tunnel may stay open for hours: its row is there meanwhile. (A
  // tunnel without a CONNECT head is named otherwise at its end.)
  if (answer_first) co_await hooks.on_session_answered(session_id);

  auto counts = co_await net::tunnel_bidirectional(client, destination);
  destination.close();
  if (!counts) {
    co_await report_tunnel_failure(hooks, session_id, target, note, counts.error(), true, false, label);
    co_return utils::fail(std::move(counts).error());
  }
  const std::uint64_t tunnel_ms = millis_since(connect_start);

  co_await hooks.on_data_transferred(session_id, counts->forward, counts->backward);

  core::SessionCompleteInfo done = tunnel_completion(target, note, label);
  if (!answer_first) {
    // No CONNECT head (TLS opened on the proxy's port, or inside a SOCKS5
    // tunnel): the record is the connection's, named by its destination, with
    // no request header and an empty response.
    done.url = "https://" + https_url_authority(target);
    done.request_headers.reset();
    done.response_headers = core::HeaderMap{};
    done.response_body_storage = core::BodyStorage{};
  }
  done.status_code = 200;
  done.status_message = std::string(kEstablished);
  done.error = false;
  done.response_body_size = counts->forward + counts->backward;
  done.duration_ms = time_to_reply;
  auto record = co_await hooks::on_session_completed(session_id, std::move(done), hooks);
  completed_sessions.push_back(std::move(record));

  VANTREL_LOG_INFO(engine_log(), "[{}][{}][DONE] 隧道关闭 | sent={} recv={} total={}ms", connection_id, session_id,
                   counts->forward, counts->backward, tunnel_ms);
  co_return completed_sessions;
}

// The text the destination is named by once the ClientHello told its name:
// that name with the CONNECT target's port (an address in brackets).
std::string effective_target(const std::string& server_name, const std::string& target) {
  const std::string port = target.substr(target.rfind(':') + 1);
  if (server_name.find(':') != std::string::npos) return "[" + server_name + "]:" + port;
  return server_name + ":" + port;
}

}  // namespace

exchange::SecureDestination secure_destinations(std::string connection_id, net::AlpnProtocol offer) {
  return [connection_id = std::move(connection_id), offer](
             utils::BoxedStream tcp, std::string server_name) -> utils::Awaitable<utils::Result<exchange::SecuredDestination>> {
    auto connected = co_await tls::connect_upstream_tls(std::move(tcp), std::move(server_name), offer, connection_id);
    if (!connected) co_return utils::fail(std::move(connected).error());
    exchange::SecuredDestination secured;
    secured.server = core::TlsConnectionInfo{net::tls_version_label(*connected->stream),
                                             net::tls_cipher_suite_label(*connected->stream),
                                             std::string(net::alpn_display_text(connected->alpn)),
                                             {}};
    secured.handshake_ms = connected->handshake_ms;
    secured.alpn = connected->alpn;
    secured.stream = std::move(connected->stream);
    co_return secured;
  };
}

namespace {

// What the tunnel's requests left: the first one continued the tunnel's
// session; a tunnel that ended before any completes its session here, so it
// does not stay started. `scheme`: what the tunnel carried.
utils::Awaitable<utils::Result<core::CompletedSessions>> settle_tunnel_session(
    core::ProtocolHooks& hooks, const std::string& session_id, const std::string& effective, std::string_view label,
    std::string_view scheme, Clock::time_point tunnel_start, bool exchanged,
    utils::Result<core::CompletedSessions> served) {
  if (exchanged) co_return served;
  if (!served) {
    co_await report_tunnel_failure(hooks, session_id, effective, core::ResponseSslInfo{}, served.error(), true, false,
                                   label, scheme);
    co_return utils::fail(std::move(served).error());
  }
  core::SessionCompleteInfo done = tunnel_completion(effective, core::ResponseSslInfo{}, label, scheme);
  done.status_code = 200;
  done.status_message = std::string(kEstablished);
  done.error = false;
  done.duration_ms = millis_since(tunnel_start);
  served->push_back(co_await hooks::on_session_completed(session_id, std::move(done), hooks));
  co_return served;
}

// The client holds its answer: learn the server's name, accept TLS with a
// certificate forged for it and serve the decrypted requests; a client whose
// first bytes are no TLS has its plain HTTP requests served as they come. A
// tunnel that ends before its first request completes its own session.
// `label` is the tunnel's protocol in its record.
utils::Awaitable<utils::Result<core::CompletedSessions>> intercept_answered(core::ProxyContext& context,
                                                                            utils::BoxedStream client,
                                                                            const std::string& target,
                                                                            const std::string& host,
                                                                            const std::string& session_id,
                                                                            const TlsInterceptWay& way) {
  const std::string_view label = way.label;
  const std::string& connection_id = context.connection.connection_id;
  core::ProtocolHooks& hooks = *context.hooks.hooks;
  const auto tunnel_start = Clock::now();
  const ClientHelloLook look = co_await wait_for_client_hello_sni(*client, host, connection_id);
  const std::string& server_name = look.server_name;
  const std::string effective = effective_target(server_name, target);
  // The target was validated with its port: a Host without one goes there.
  const auto port = utils::parse_port(std::string_view(target).substr(target.rfind(':') + 1));
  MitmTunnel tunnel{.client = nullptr,
                    .client_tls = {},
                    .client_handshake_ms = 0,
                    .tunnel_host = server_name,
                    .default_port = port.value_or(443),
                    .connect_session_id = session_id,
                    .secure = secure_destinations(connection_id, net::AlpnProtocol::Http11),
                    .options = way.loop,
                    .head_limit = way.head_limit,
                    .plain = look.plain};
  bool exchanged = false;
  if (look.plain) {
    // Plain HTTP inside the tunnel (curl -p, a browser's ws:// through its
    // proxy): served as it came, never answered with a handshake.
    VANTREL_LOG_INFO(engine_log(), "[{}][{}][MITM] 隧道内不是 TLS，按明文 HTTP 处理 | target={}", connection_id,
                     session_id, target);
    tunnel.client = std::move(client);
    // As for a plain proxied request, the response rules may answer a failure
    // on the way to the destination.
    tunnel.options.failure_response = true;
    auto served = co_await handle_mitm_tls_requests(context, std::move(tunnel), &exchanged);
    co_return co_await settle_tunnel_session(hooks, session_id, effective, label, "http", tunnel_start, exchanged,
                                             std::move(served));
  }
  if (!utils::eq_ignore_ascii_case(server_name, host)) {
    VANTREL_LOG_INFO(engine_log(),
                     "[{}][MITM] CONNECT host 与 ClientHello SNI 不一致，改用 SNI | connect_host={} sni={} target={}",
                     connection_id, host, server_name, effective);
  }
  const auto handshake_start = Clock::now();
  co_await hooks.on_mitm_cert_ready(session_id);
  co_await hooks.on_tls_handshake_start(session_id);
  auto accepted =
      co_await tls::accept_client_tls(std::move(client), *context.connection.cert_manager, server_name, connection_id);
  if (!accepted) {
    const bool rejected = accepted.error().kind() == ProxyError::Kind::CertificateRejected;
    if (rejected && way.on_own_port) {
      VANTREL_LOG_ERROR(https_engine_log(), "Connection {}: Certificate rejected by client for {}", connection_id,
                        server_name);
    }
    const std::string message = rejected ? std::string("Certificate rejected by client") : accepted.error().to_string();
    co_await hooks.on_tls_handshake_failed(session_id, message);
    core::SessionCompleteInfo failed;
    failed.protocol = std::string(label);
    failed.method = "CONNECT";
    failed.url = "https://" + (way.on_own_port ? server_name : effective);
    failed.server_addr = effective;
    failed.error = true;
    failed.error_msg = message;
    (void)co_await hooks::on_session_completed(session_id, std::move(failed), hooks);
    co_return utils::fail(std::move(accepted).error());
  }
  const std::string_view alpn = net::alpn_display_text(accepted->alpn);
  if (way.on_own_port) {
    VANTREL_LOG_INFO(https_engine_log(), "[{}][TLS] ✓ 客户端握手完成 | domain={} client_alpn={}", connection_id,
                     server_name, alpn);
  } else {
    VANTREL_LOG_DEBUG(engine_log(), "[TLS-C] ✓ 客户端握手完成 | alpn={} [{}][{}]", alpn, connection_id, session_id);
  }
  // A client that agreed on h2 goes to the HTTP/2 engine, any other to the
  // request loop.
  tunnel.client = std::move(accepted->stream);
  tunnel.client_handshake_ms = millis_since(handshake_start);
  tunnel.client_tls = core::TlsConnectionInfo{net::tls_version_label(*tunnel.client),
                                              net::tls_cipher_suite_label(*tunnel.client), std::string(alpn), {}};
  utils::Result<core::CompletedSessions> served = core::CompletedSessions{};
  if (accepted->alpn == net::AlpnProtocol::Http2) {
    // The streams share a destination connection where it agrees on h2.
    tunnel.secure = secure_destinations(connection_id, net::AlpnProtocol::Http2);
    // Every stream's row names the tunnel's as its parent, which is otherwise
    // written only when the tunnel ends. (A request over HTTP/1.1 takes the
    // tunnel's session over instead, and its row is written at its answer.)
    co_await hooks.on_session_answered(session_id);
    served = co_await http2::serve_client(context, std::move(tunnel), &exchanged);
  } else {
    served = co_await handle_mitm_tls_requests(context, std::move(tunnel), &exchanged);
  }
  co_return co_await settle_tunnel_session(hooks, session_id, effective, label, "https", tunnel_start, exchanged,
                                           std::move(served));
}

// The gate allowed: answer, then intercept.
utils::Awaitable<utils::Result<core::CompletedSessions>> interception_way(core::ProxyContext& context,
                                                                          utils::BoxedStream client,
                                                                          const std::string& target,
                                                                          const std::string& host,
                                                                          const std::string& session_id) {
  core::ProtocolHooks& hooks = *context.hooks.hooks;
  VANTREL_LOG_INFO(engine_log(), "[MITM] 执行 MITM 拦截 | connect_host={}", host);

  auto sent = co_await client->write_all(transparent::kConnectEstablished);
  auto replied = connect_reply_send_error(std::move(sent));
  if (replied) {
    auto flushed = co_await client->flush();
    replied = connect_reply_flush_error(std::move(flushed));
  }
  if (!replied) {
    co_await report_tunnel_failure(hooks, session_id, target, core::ResponseSslInfo{}, replied.error(), false, false);
    co_return utils::fail(std::move(replied).error());
  }
  co_return co_await intercept_answered(context, std::move(client), target, host, session_id,
                                        TlsInterceptWay{.label = kProtocolLabel});
}

}  // namespace

utils::Awaitable<utils::Result<core::CompletedSessions>> handle_connect_request(
    core::ProxyContext& context, utils::BoxedStream client, utils::ReadBuffer read_ahead, std::string target,
    core::CompletedSessions completed_sessions) {
  auto checked = parse_connect_target(target);
  if (!checked) co_return utils::fail(std::move(checked).error());
  auto host = split_host_port(target);
  if (!host) co_return utils::fail(std::move(host).error());

  const std::string& connection_id = context.connection.connection_id;
  const core::RoutingContext& routing = context.routing;
  const rules::BypassState& bypass = routing.bypass_mode ? *routing.bypass_mode : no_mode();
  const rules::BypassState& downstream_mode = routing.downstream_mode ? *routing.downstream_mode : no_mode();

  const auto matched = rules::matched_bypass_pattern(bypass, *host);
  const bool should_bypass = rules::should_bypass_host(bypass, *host);
  VANTREL_LOG_INFO(engine_log(),
                   "[{}][CONNECT][BYPASS_CHECK] target={} domain={} mode={} matched_pattern={} should_bypass={}",
                   connection_id, target, *host, rules::bypass_mode_name(bypass), matched ? *matched : "-",
                   should_bypass);

  // Bytes the client sent behind its head belong to the tunnel.
  if (!read_ahead.empty()) client = std::make_unique<utils::PrefixedStream>(std::move(read_ahead), std::move(client));

  if (should_bypass) {
    VANTREL_LOG_INFO(engine_log(), "[{}][CONNECT][BYPASS_HIT] domain={} target={} -> 直接透明转发，跳过 MITM",
                     connection_id, *host, target);
    auto tunnelled = co_await transparent::transparent_connect_tunnel(
        target, connection_id, routing.downstream_proxy, *client, bypass, downstream_mode, *routing.dns_configs,
        net::destination_policy(routing.local_destinations_allowed), routing.resolver.get());
    if (!tunnelled) co_return utils::fail(std::move(tunnelled).error());
    co_return completed_sessions;
  }

  const auto connect_start = Clock::now();
  core::ProtocolHooks& hooks = *context.hooks.hooks;
  const std::string session_id =
      co_await start_tls_session(hooks, connection_id, target, "CONNECT", core::SessionPhase::ConnectTunnel);

  const tls::MitmGateDecision gate =
      co_await tls::evaluate_mitm_gate(context.connection.cert_manager.get(), context.connection.enable_mitm);
  if (gate.allowed()) {
    auto served = co_await interception_way(context, std::move(client), target, *host, session_id);
    if (!served) co_return utils::fail(std::move(served).error());
    // The tunnel's sessions follow those the connection finished before it.
    co_return core::CompletedSessions(completed_sessions.size() + served->size());
  }
  co_return co_await tunnel_way(context, *client, target, *host, session_id, connect_start, *gate.skip,
                                std::move(completed_sessions));
}

utils::Awaitable<utils::Result<core::CompletedSessions>> intercept_tunnelled_tls(core::ProxyContext& context,
                                                                                 utils::BoxedStream client,
                                                                                 std::string target,
                                                                                 std::string host,
                                                                                 std::string_view protocol) {
  core::ProtocolHooks& hooks = *context.hooks.hooks;
  VANTREL_LOG_INFO(engine_log(), "[MITM] 执行 MITM 拦截 | connect_host={}", host);
  const std::string session_id = co_await start_tls_session(hooks, context.connection.connection_id, target,
                                                            protocol, core::SessionPhase::ConnectTunnel);
  co_return co_await intercept_answered(context, std::move(client), target, host, session_id,
                                        TlsInterceptWay{.label = protocol});
}

std::string https_url_authority(std::string_view target) {
  constexpr std::string_view kDefaultPort = ":443";
  if (target.ends_with(kDefaultPort)) target.remove_suffix(kDefaultPort.size());
  return std::string(target);
}

utils::Awaitable<std::string> start_tls_session(core::ProtocolHooks& hooks, const std::string& connection_id,
                                                const std::string& target, std::string_view protocol,
                                                core::SessionPhase phase, std::string_view url_host) {
  core::SessionStartInfo start;
  start.connection_id = connection_id;
  start.protocol = std::string(protocol);
  start.server_addr = target;
  start.method = "CONNECT";
  start.url = "https://" + std::string(url_host.empty() ? std::string_view(target) : url_host);
  start.phase = phase;
  co_return co_await hooks::on_session_started(std::move(start), hooks);
}

utils::Awaitable<utils::Result<core::CompletedSessions>> intercept_tls_stream(core::ProxyContext& context,
                                                                              utils::BoxedStream client,
                                                                              std::string target, std::string host,
                                                                              std::string session_id,
                                                                              TlsInterceptWay way) {
  co_return co_await intercept_answered(context, std::move(client), target, host, session_id, way);
}

utils::Awaitable<utils::Result<core::CompletedSessions>> tunnel_refused_tls(core::ProxyContext& context,
                                                                            utils::EngineStream& client,
                                                                            std::string target, std::string host,
                                                                            std::string session_id,
                                                                            tls::MitmSkipReason refusal,
                                                                            std::string_view label) {
  co_return co_await tunnel_way(context, client, target, host, session_id, Clock::now(), refusal, {}, false, label);
}

utils::Awaitable<utils::Result<void>> tunnel_unrecorded(core::ProxyContext& context, utils::EngineStream& client,
                                                        std::string target, std::string host) {
  auto upstream = co_await connect_tunnel_destination(context, target, host);
  if (!upstream) co_return utils::fail(std::move(upstream).error());
  auto counts = co_await net::tunnel_bidirectional(client, *upstream->stream);
  upstream->stream->close();
  if (!counts) co_return utils::fail(std::move(counts).error());
  co_return utils::Result<void>{};
}

utils::Result<void> connect_reply_send_error(utils::Result<void> outcome) {
  return connect_reply_error(std::move(outcome), "发送 CONNECT 响应失败: ");
}

utils::Result<void> connect_reply_flush_error(utils::Result<void> outcome) {
  return connect_reply_error(std::move(outcome), "刷新 CONNECT 响应失败: ");
}

}  // namespace vantrel::protocols::http1
