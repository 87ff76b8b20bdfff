#include "protocols/engines/transparent/engine.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "net/tunnel.hpp"
#include "protocols/engines/http1/request_target.hpp"
#include "utils/log.hpp"

namespace vantrel::protocols::transparent {
namespace {

using utils::ProxyError;

const auto& engine_log() {
  static const auto log = utils::log::logger("vantrel_protocols::engines::transparent::engine");
  return log;
}

// The bypassed destination gets the same limits as every CONNECT destination.
constexpr net::UpstreamTimeouts kTimeouts{std::chrono::seconds(30), std::chrono::seconds(10)};

}  // namespace

utils::Awaitable<utils::Result<bool>> transparent_connect_tunnel(std::string_view target,
                                                                 std::string_view connection_id,
                                                                 const net::DownstreamHandle& downstream_proxy,
                                                                 utils::EngineStream& client,
                                                                 const rules::BypassState& bypass_mode,
                                                                 const rules::BypassState& downstream_mode,
                                                                 const rules::DnsConfigs& dns_configs,
                                                                 net::DestinationPolicy policy,
                                                                 dns::Resolver* resolver) {
  auto checked = http1::parse_connect_target(target);
  if (!checked) co_return utils::fail(std::move(checked).error());
  auto host = http1::split_host_port(*checked);
  if (!host) co_return utils::fail(std::move(host).error());
  // The engine checked already, but the list may have changed since: this
  // check decides, before anything is written.
  if (!rules::should_bypass_host(bypass_mode, *host)) co_return false;

  VANTREL_LOG_INFO(engine_log(), "Connection {}: Domain {} is in bypass list, using transparent tunnel for CONNECT",
                   connection_id, *host);

  auto sent = co_await client.write_all(kConnectEstablished);
  if (!sent) {
    co_return utils::fail(
        ProxyError::connection_failed(fmt::format("Failed to send CONNECT response: {}", sent.error().description()))
            .caused_by(sent.error()));
  }
  auto flushed = co_await client.flush();
  if (!flushed) {
    co_return utils::fail(ProxyError::connection_failed(
                              fmt::format("Failed to flush CONNECT response: {}", flushed.error().description()))
                              .caused_by(flushed.error()));
  }

  static const net::DownstreamHandle no_downstream;
  const net::DownstreamHandle& route =
      rules::should_intercept_host(downstream_mode, *host) ? downstream_proxy : no_downstream;
  auto upstream = co_await net::connect_target(kTimeouts, *checked, route, &dns_configs, policy, resolver);
  if (!upstream) co_return utils::fail(std::move(upstream).error());
  utils::EngineStream& destination = *upstream->stream;

  auto counts = co_await net::tunnel_bidirectional(client, destination);
  if (!counts) {
    destination.close();
    co_return utils::fail(std::move(counts).error());
  }

  VANTREL_LOG_INFO(engine_log(), "Connection {}: Transparent tunnel closed ({} bytes sent, {} bytes received)",
                   connection_id, counts->forward, counts->backward);
  destination.close();
  co_return true;
}

}  // namespace vantrel::protocols::transparent
