#include "protocols/engines/https/engine.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "net/downstream.hpp"
#include "protocols/engines/http1/client_hello.hpp"
#include "protocols/engines/http1/connect.hpp"
#include "protocols/exchange/options.hpp"
#include "protocols/tls/mitm_gate.hpp"
#include "rules/bypass.hpp"
#include "rules/proxy.hpp"
#include "utils/log.hpp"

// g++ 12 pairs the coroutine frames of this file with the wrong allocation
// function once the logging branches are inlined; the warning is about the
// compiler's view, not the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::protocols::https {
namespace {

using utils::Awaitable;
using utils::ProxyError;
using utils::Result;

const auto& engine_log() {
  static const auto log = utils::log::logger("vantrel_protocols::engines::https::engine");
  return log;
}

constexpr std::string_view kProtocolLabel = "HTTPS";

// The connection's downstream proxy as the hooks show it: never its credentials.
core::ProxyInfo proxy_info(const rules::DownstreamConfig& proxy) {
  core::ProxyInfo info;
  info.proxy_type = std::string(rules::proxy_type_name(proxy.proxy_type));
  info.address = fmt::format("{}:{}", proxy.host, proxy.port);
  if (proxy.auth) info.auth = "basic";
  info.insecure = proxy.tls_insecure;
  return info;
}

}  // namespace

std::string https_authority(const std::string& host) {
  if (host.find(':') != std::string::npos) return host;
  return host + ":443";
}

Awaitable<Result<core::CompletedSessions>> HttpsEngine::handle_connection(const HttpsEngine& engine,
                                                                         core::ProxyContext& context) {
  if (!context.connection.stream) {
    co_return utils::fail(ProxyError::internal("TCP stream missing in ProxyContext for HTTPS"));
  }
  utils::BoxedStream client = std::move(*context.connection.stream);
  context.connection.stream.reset();
  const std::string connection_id = context.connection.connection_id;
  VANTREL_LOG_INFO(engine_log(), "[HTTPS] ▶ 开始处理 | client={}", connection_id);

  // The peek has a time limit of its own: a silent client is not held.
  client->expires_after(engine.options.hello_limit);
  auto sni = co_await http1::peek_client_hello_sni(*client);
  client->expires_never();
  if (!sni) {
    client->close();
    co_return utils::fail(std::move(sni).error());
  }
  if (!*sni) {
    VANTREL_LOG_WARN(engine_log(), "[{}][SNI] ✗ ClientHello 中无 SNI", connection_id);
    client->close();
    co_return utils::fail(ProxyError::tls_handshake_failed("No SNI in ClientHello"));
  }
  const std::string host = std::move(**sni);
  VANTREL_LOG_DEBUG(engine_log(), "[SNI] ✓ 提取成功 | domain={}", host);
  const std::string authority = https_authority(host);

  const core::RoutingContext& routing = context.routing;
  if (routing.bypass_mode && rules::should_bypass_host(*routing.bypass_mode, host)) {
    VANTREL_LOG_INFO(engine_log(), "[{}][BYPASS] 域名绕过 | domain={}", connection_id, host);
    auto tunnelled = co_await http1::tunnel_unrecorded(context, *client, authority, host);
    client->close();
    if (!tunnelled) co_return utils::fail(std::move(tunnelled).error());
    co_return core::CompletedSessions{};
  }

  core::ProtocolHooks& hooks = *context.hooks.hooks;
  const std::string session_id =
      co_await http1::start_tls_session(hooks, connection_id, authority, "CONNECT",
                                        core::SessionPhase::HttpRequest, host);
  VANTREL_LOG_DEBUG(engine_log(), "Session {} (connection {}): HTTPS to {}", session_id, connection_id, host);

  const tls::MitmGateDecision gate =
      co_await tls::evaluate_mitm_gate(context.connection.cert_manager.get(), context.connection.enable_mitm);
  if (!gate.allowed()) {
    VANTREL_LOG_INFO(engine_log(), "[{}][MITM] 跳过 MITM | domain={} reason={}", connection_id, host,
                     tls::as_str(*gate.skip));
    auto tunnelled =
        co_await http1::tunnel_refused_tls(context, *client, authority, host, session_id, *gate.skip, kProtocolLabel);
    client->close();
    co_return tunnelled;
  }
  // The downstream list is not asked here: each request chooses its own road.
  if (routing.downstream_proxy) {
    // A named value moved in (see ProtocolHooks on temporaries).
    core::ProxyInfo proxy = proxy_info(routing.downstream_proxy->first);
    co_await hooks.on_proxy_selected(session_id, std::move(proxy));
  }
  co_return co_await http1::intercept_tls_stream(
      context, std::move(client), authority, host, session_id,
      http1::TlsInterceptWay{.label = kProtocolLabel,
                             .loop = exchange::ExchangeOptions::https_engine(),
                             .head_limit = engine.options.request_head_limit,
                             .on_own_port = true});
}

}  // namespace vantrel::protocols::https
