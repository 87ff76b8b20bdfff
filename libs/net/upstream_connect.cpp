#include "net/upstream_connect.hpp"

#include <cerrno>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "net/own_listener.hpp"
#include "utils/stream.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

// g++ 12 pairs the coroutine frames of this file with the wrong allocation
// function once the logging branches are inlined (Asio frames use their own
// operator new and delete); the warning is about the compiler's view, not the code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using utils::Host;
using utils::HostPort;
using utils::ProxyError;
using utils::Result;
using Clock = std::chrono::steady_clock;

namespace {

// The engines' connection module wrote these lines first; their target stays.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_protocols::engines::shared::connection");
  return logger;
}

std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string_view source_name(DnsSource s) {
  switch (s) {
    case DnsSource::Rule: return "Rule";
    case DnsSource::GlobalConfig: return "GlobalConfig";
    case DnsSource::SystemResolver: return "SystemResolver";
  }
  return "Rule";
}

}  // namespace

// Names the socket being connected for the time of the connect.
class ConnectAbortScope {
 public:
  ConnectAbortScope(ConnectAbort* abort, utils::TcpStream& stream) noexcept : abort_(abort) {
    if (abort_ != nullptr) abort_->connecting_ = &stream;
  }
  ~ConnectAbortScope() {
    if (abort_ != nullptr) abort_->connecting_ = nullptr;
  }
  ConnectAbortScope(const ConnectAbortScope&) = delete;
  ConnectAbortScope& operator=(const ConnectAbortScope&) = delete;

 private:
  ConnectAbort* abort_;
};

void ConnectAbort::abort() noexcept {
  aborted_ = true;
  if (connecting_ != nullptr) connecting_->close();
}

namespace {

// ---- the two roads -------------------------------------------------------------

asio::awaitable<Result<UpstreamConnection>> connect_direct(const HostPort& to, UpstreamTimeouts timeouts,
                                                           DestinationPolicy policy, dns::Resolver& resolver,
                                                           ConnectAbort* abort) {
  const auto start = Clock::now();
  const Host& host = to.host;
  std::vector<tcp::endpoint> candidates;
  if (host.is_ip()) {
    VANTREL_LOG_DEBUG(log(), "[DNS] 跳过解析（已是IP地址）| host={} port={}", host.text(), to.port);
    candidates.emplace_back(host.address(), to.port);
  } else {
    auto resolved = co_await resolver.lookup(host, to.port, timeouts.dns_timeout);
    if (!resolved) co_return utils::fail(std::move(resolved.error()));
    if (resolved->empty()) co_return utils::fail(dns::lookup_empty(dns::lookup_text(host, to.port)));
    candidates.assign(resolved->begin(), resolved->end());
    if (log()->should_log(spdlog::level::debug)) {
      VANTREL_LOG_DEBUG(log(), "[DNS] 解析完成 | host={} resolved={} elapsed={}ms", host.text(),
                        endpoint_text(candidates.front()), millis_since(start));
    }
  }
  const std::uint64_t dns_ms = millis_since(start);

  // The addresses in the resolver's order, all within the one connect time
  // limit: an address that refuses (a local server listening on 127.0.0.1
  // while `localhost` names ::1 first) gives way to the next. What the first
  // address met is the answer when none connects.
  const auto tcp_start = Clock::now();
  const auto deadline = tcp_start + timeouts.connect_timeout;
  const auto executor = co_await asio::this_coro::executor;
  std::optional<ProxyError> first_failure;
  for (const tcp::endpoint& destination : candidates) {
    if (auto allowed = check_destination(destination, policy); !allowed) {
      VANTREL_LOG_WARN(log(), "[TCP] 拒绝连接本机地址 | target={} host={}", endpoint_text(destination), host.text());
      if (!first_failure) first_failure = std::move(allowed).error();
      continue;
    }
    if (auto not_self = check_not_own_listener(destination); !not_self) {
      VANTREL_LOG_WARN(log(), "[TCP] 拒绝连接代理自身 | target={} host={}", endpoint_text(destination), host.text());
      if (!first_failure) first_failure = std::move(not_self).error();
      continue;
    }
    if (abort != nullptr && abort->aborted()) co_return utils::fail(utils::errno_error(ECANCELED));
    if (Clock::now() >= deadline) break;
    auto stream = std::make_unique<utils::TcpStream>(executor);
    Result<void> connected;
    {
      const ConnectAbortScope scope(abort, *stream);
      connected = co_await stream->connect(destination, deadline);
    }
    if (!connected) {
      const ProxyError& e = connected.error();
      if (e.is_timeout()) co_return utils::fail(ProxyError::connection_timeout());
      ProxyError failed =
          ProxyError::connection_failed(fmt::format("TCP连接失败 {}: {}", endpoint_text(destination), e.text()))
              .caused_by(e);
      if (abort != nullptr && abort->aborted()) co_return utils::fail(std::move(failed));
      VANTREL_LOG_DEBUG(log(), "[TCP] 连接失败，尝试下一个地址 | target={} error={}", endpoint_text(destination),
                        e.text());
      if (!first_failure) first_failure = std::move(failed);
      continue;
    }
    const std::uint64_t tcp_ms = millis_since(tcp_start);
    if (log()->should_log(spdlog::level::debug)) {
      VANTREL_LOG_DEBUG(log(), "[TCP] 连接成功 | target={} elapsed={}ms", endpoint_text(destination), tcp_ms);
    }

    UpstreamConnection out;
    out.stream = std::move(stream);
    out.dns_result = DnsResult{host.text(), destination.address().to_string(), dns_ms, DnsSource::SystemResolver};
    out.server_addr = destination;
    out.dns_ms = dns_ms;
    out.tcp_ms = tcp_ms;
    co_return out;
  }
  if (!first_failure) co_return utils::fail(ProxyError::connection_timeout());
  co_return utils::fail(std::move(*first_failure));
}

asio::awaitable<Result<UpstreamConnection>> connect_through_downstream(const DownstreamPair& pair, const HostPort& to,
                                                                       UpstreamTimeouts timeouts) {
  if (log()->should_log(spdlog::level::debug)) {
    // The debug form masks the password.
    VANTREL_LOG_DEBUG(log(), "[TCP] 通过外部代理连接 | target={}:{} proxy={}", to.host.text(), to.port,
                 rules::debug_string(pair.first));
  }
  const auto start = Clock::now();
  const DownstreamProxy& proxy = pair.second;
  static const auto net_log = utils::log::logger("vantrel_net::downstream");
  VANTREL_LOG_DEBUG(net_log, "Connecting to downstream proxy: type={}, proxy={}:{}, target={}:{}",
                 rules::proxy_type_name(proxy.proxy_type()), proxy.host(), proxy.port(), to.host.text(), to.port);

  auto stream = co_await proxy.connect_with_retry(to, timeouts.connect_timeout);
  if (!stream) co_return utils::fail(std::move(stream.error()));

  UpstreamConnection out;
  out.tcp_ms = millis_since(start);
  if (auto* socket = (*stream)->tcp_socket()) {
    boost::system::error_code ec;
    const auto peer = socket->remote_endpoint(ec);
    if (!ec) out.downstream_proxy_addr = peer;
  }
  if (log()->should_log(spdlog::level::debug)) {
    VANTREL_LOG_DEBUG(log(), "[TCP] 代理连接成功 | proxy_addr={} elapsed={}ms",
                 out.downstream_proxy_addr ? "Some(" + endpoint_text(*out.downstream_proxy_addr) + ")" : "None",
                 out.tcp_ms);
  }
  out.stream = std::move(*stream);
  out.server_addr = to.host.is_ip() ? tcp::endpoint(to.host.address(), to.port)
                                    : tcp::endpoint(asio::ip::address_v4::any(), to.port);
  out.dns_ms = 0;
  co_return out;
}

}  // namespace

Result<HostPort> parse_host_port(std::string_view text) {
  static constexpr utils::HostPortMessages kMessages{"缺少端口: {}", "无效IPv6地址格式: {}", "无效端口: {}"};
  return utils::parse_host_port(text, kMessages);
}

std::optional<DnsMapping> resolve_dns_mapping(const Host& host, bool force_downstream_dns,
                                              const rules::DnsConfigs* dns_configs,
                                              const std::optional<std::string>& rule_dns) {
  if (rule_dns) {
    const auto trimmed = utils::trim(*rule_dns);
    if (!trimmed.empty()) return DnsMapping{std::string(trimmed), DnsSource::Rule};
  }
  if (!force_downstream_dns && dns_configs != nullptr) {
    if (auto m = dns_configs->resolve_host(host)) return DnsMapping{std::move(m->ip), DnsSource::GlobalConfig};
  }
  return std::nullopt;
}

Result<UpstreamRoute> prepare_upstream_target(std::string_view target, const DownstreamHandle& downstream,
                                              const rules::DnsConfigs* dns_configs,
                                              const std::optional<std::string>& rule_dns) {
  auto split = parse_host_port(target);
  if (!split) return utils::fail(std::move(split.error()));
  const bool force = downstream && downstream->first.force_downstream_dns;
  auto mapping = resolve_dns_mapping(split->host, force, dns_configs, rule_dns);
  UpstreamRoute route;
  route.target = std::string(target);
  if (mapping) route.mapped_address = std::move(mapping->address);
  route.via_downstream = downstream != nullptr;
  route.force_downstream_dns = force;
  return route;
}

asio::awaitable<Result<UpstreamConnection>> connect_upstream(const HostPort& target, const DownstreamHandle& downstream,
                                                             const rules::DnsConfigs* dns_configs,
                                                             const std::optional<std::string>& rule_dns,
                                                             UpstreamTimeouts timeouts, DestinationPolicy policy,
                                                             dns::Resolver* resolver, ConnectAbort* abort) {
  const bool force = downstream && downstream->first.force_downstream_dns;
  VANTREL_LOG_DEBUG(log(), "DNS解析 | host={} port={} force_downstream_dns={}", target.host.text(), target.port, force);

  auto mapping = resolve_dns_mapping(target.host, force, dns_configs, rule_dns);
  std::optional<HostPort> mapped;
  if (mapping) {
    VANTREL_LOG_DEBUG(log(), "[DNS] 使用覆盖映射 | {} -> {} ({})", target.host.text(), mapping->address, source_name(mapping->source));
    // Used unchanged: an address that is no IP literal is looked up like a name.
    mapped = HostPort{Host::parse(mapping->address), target.port};
  }
  const HostPort& to = mapped ? *mapped : target;

  // Neither road falls back to the other.
  Result<UpstreamConnection> connected;
  if (downstream) {
    connected = co_await connect_through_downstream(*downstream, to, timeouts);
  } else {
    std::shared_ptr<dns::Resolver> held;
    if (resolver == nullptr) {
      held = dns::process_resolver();
      resolver = held.get();
    }
    connected = co_await connect_direct(to, timeouts, policy, *resolver, abort);
  }
  if (!connected) co_return connected;
  if (mapping) {
    if (connected->dns_result) {
      connected->dns_result->domain = target.host.text();
      connected->dns_result->source = mapping->source;
    } else {
      connected->dns_result = DnsResult{target.host.text(), mapping->address, 0, mapping->source};
    }
  }
  co_return connected;
}

asio::awaitable<Result<UpstreamConnection>> connect_upstream(std::string_view target, const DownstreamHandle& downstream,
                                                             const rules::DnsConfigs* dns_configs,
                                                             const std::optional<std::string>& rule_dns,
                                                             UpstreamTimeouts timeouts, DestinationPolicy policy,
                                                             dns::Resolver* resolver, ConnectAbort* abort) {
  auto split = parse_host_port(target);
  if (!split) co_return utils::fail(std::move(split.error()));
  co_return co_await connect_upstream(*split, downstream, dns_configs, rule_dns, timeouts, policy, resolver, abort);
}

asio::awaitable<Result<UpstreamConnection>> connect_target(UpstreamTimeouts timeouts, std::string_view target,
                                                           const DownstreamHandle& downstream,
                                                           const rules::DnsConfigs* dns_configs,
                                                           DestinationPolicy policy, dns::Resolver* resolver) {
  static const std::optional<std::string> no_rule_dns;
  co_return co_await connect_upstream(target, downstream, dns_configs, no_rule_dns, timeouts, policy, resolver);
}

}  // namespace vantrel::net
