#include "protocols/engines/shared/connection.hpp"

#include <netdb.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/proxy_io.hpp"
#include "net/tcp_connect.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/oneshot.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"
#include "utils/timeout.hpp"

namespace vantrel::protocols::shared {

namespace asio = boost::asio;
using asio::ip::tcp;
using utils::ProxyError;
using utils::Result;
using Clock = std::chrono::steady_clock;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_protocols::engines::shared::connection");
  return logger;
}

std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// "1.2.3.4:80", "[::1]:80".
std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}


std::optional<asio::ip::address> ip_literal(std::string_view text) {
  if (!net::detail::may_be_address(text)) return std::nullopt;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

std::string_view source_name(core::DnsSource s) {
  switch (s) {
    case core::DnsSource::Rule: return "Rule";
    case core::DnsSource::GlobalConfig: return "GlobalConfig";
    case core::DnsSource::SystemResolver: return "SystemResolver";
  }
  return "Rule";
}

// ---- the system resolver, on the blocking pool -------------------------------

asio::thread_pool::executor_type blocking_pool() {
  if (auto* rt = utils::Runtime::current()) return rt->blocking_pool().get_executor();
  // Outside the program's runtime (tools, tests): a small pool of our own.
  static asio::thread_pool fallback(4);
  return fallback.get_executor();
}

struct Lookup {
  int rc = 0;
  int err = 0;  // errno for EAI_SYSTEM
  std::optional<tcp::endpoint> first;
};

Lookup run_getaddrinfo(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  Lookup out;
  out.rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (out.rc == EAI_SYSTEM) out.err = errno;
  if (out.rc == 0) {
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      tcp::endpoint e;
      std::memcpy(e.data(), ai->ai_addr, ai->ai_addrlen);
      e.resize(ai->ai_addrlen);
      out.first = e;
      break;
    }
    ::freeaddrinfo(res);
  }
  return out;
}

asio::awaitable<Result<tcp::endpoint>> resolve(const std::string& host, std::uint16_t port,
                                               std::chrono::milliseconds limit) {
  const std::string lookup_text = fmt::format("{}:{}", host, port);
  // The resolver reads a C string: "a.test\0b" would look up a.test.
  if (host.find('\0') != std::string::npos) {
    co_return utils::fail(ProxyError::connection_failed(fmt::format("DNS解析失败 {}: name contains a NUL byte", lookup_text)));
  }
  // The host lookup takes "[v6]:port" as the socket address it already is
  // (a mapping may give a bracketed address); only names go to the resolver.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    if (auto ip = ip_literal(std::string_view(host).substr(1, host.size() - 2)); ip && ip->is_v6()) {
      co_return tcp::endpoint(*ip, port);
    }
  }
  auto [tx, rx] = utils::oneshot::channel<Lookup>();
  // The lookup cannot be interrupted: past the limit it finishes unobserved.
  asio::post(blocking_pool(), [tx = std::move(tx), host, port]() mutable { (void)tx.send(run_getaddrinfo(host, port)); });
  auto answered = co_await utils::with_timeout(rx.recv(), limit);
  if (!answered) co_return utils::fail(ProxyError::connection_failed("DNS解析超时: " + lookup_text));
  if (!*answered) co_return utils::fail(ProxyError::connection_failed(fmt::format("DNS解析失败 {}: lookup abandoned", lookup_text)));
  const Lookup& r = **answered;
  if (r.rc != 0) {
    const std::string why = r.rc == EAI_SYSTEM ? utils::errno_text(r.err) : std::string(::gai_strerror(r.rc));
    co_return utils::fail(ProxyError::connection_failed(fmt::format("DNS解析失败 {}: {}", lookup_text, why)));
  }
  if (!r.first) co_return utils::fail(ProxyError::connection_failed("DNS解析无结果: " + lookup_text));
  co_return *r.first;
}

// ---- the two roads -------------------------------------------------------------

asio::awaitable<Result<UpstreamConnection>> connect_direct(const std::string& connect_host, std::uint16_t port,
                                                           UpstreamTimeouts timeouts) {
  const auto start = Clock::now();
  tcp::endpoint destination;
  if (auto ip = ip_literal(connect_host)) {
    log()->debug("[DNS] 跳过解析（已是IP地址）| host={} port={}", connect_host, port);
    destination = tcp::endpoint(*ip, port);
  } else {
    auto resolved = co_await resolve(connect_host, port, timeouts.dns_timeout);
    if (!resolved) co_return utils::fail(std::move(resolved.error()));
    destination = *resolved;
    if (log()->should_log(spdlog::level::debug)) {
      log()->debug("[DNS] 解析完成 | host={} resolved={} elapsed={}ms", connect_host, endpoint_text(destination),
                   millis_since(start));
    }
  }
  const std::uint64_t dns_ms = millis_since(start);

  const auto tcp_start = Clock::now();
  tcp::socket socket(co_await asio::this_coro::executor);
  const auto connected = co_await net::connect_tcp(socket, destination, tcp_start + timeouts.connect_timeout);
  if (connected.timed_out) co_return utils::fail(ProxyError::connection_timeout());
  if (connected.error) {
    co_return utils::fail(ProxyError::connection_failed(
        fmt::format("TCP连接失败 {}: {}", endpoint_text(destination), utils::io_error_text(connected.error))));
  }
  const std::uint64_t tcp_ms = millis_since(tcp_start);
  if (log()->should_log(spdlog::level::debug)) {
    log()->debug("[TCP] 连接成功 | target={} elapsed={}ms", endpoint_text(destination), tcp_ms);
  }

  UpstreamConnection out;
  out.stream = std::make_unique<utils::TcpStream>(std::move(socket));
  out.dns_result = core::DnsResult{connect_host, destination.address().to_string(), dns_ms, core::DnsSource::SystemResolver};
  out.server_addr = destination;
  out.dns_ms = dns_ms;
  out.tcp_ms = tcp_ms;
  co_return out;
}

asio::awaitable<Result<UpstreamConnection>> connect_through_downstream(const net::DownstreamPair& pair,
                                                                       const std::string& connect_host,
                                                                       std::uint16_t port, UpstreamTimeouts timeouts) {
  if (log()->should_log(spdlog::level::debug)) {
    // The debug form masks the password.
    log()->debug("[TCP] 通过外部代理连接 | target={}:{} proxy={}", connect_host, port, rules::debug_string(pair.first));
  }
  const auto start = Clock::now();
  const net::DownstreamProxy& proxy = pair.second;
  std::string proxy_target = fmt::format("{}:{}", connect_host, port);
  static const auto net_log = utils::log::logger("vantrel_net::downstream");
  net_log->debug("Connecting to downstream proxy: type={}, proxy={}:{}, target={}",
                 rules::proxy_type_name(proxy.proxy_type()), proxy.host(), proxy.port(), proxy_target);

  auto stream = co_await proxy.connect_with_retry(connect_host, port, timeouts.connect_timeout);
  if (!stream) co_return utils::fail(std::move(stream.error()));

  UpstreamConnection out;
  out.tcp_ms = millis_since(start);
  boost::system::error_code ec;
  const auto peer = (*stream)->socket().remote_endpoint(ec);
  if (!ec) out.downstream_proxy_addr = peer;
  if (log()->should_log(spdlog::level::debug)) {
    log()->debug("[TCP] 代理连接成功 | proxy_addr={} elapsed={}ms",
                 out.downstream_proxy_addr ? "Some(" + endpoint_text(*out.downstream_proxy_addr) + ")" : "None",
                 out.tcp_ms);
  }
  out.stream = std::move(*stream);
  if (auto ip = ip_literal(connect_host)) {
    out.server_addr = tcp::endpoint(*ip, port);
  } else {
    out.server_addr = tcp::endpoint(asio::ip::address_v4::any(), port);
  }
  out.dns_ms = 0;
  co_return out;
}

// Neither road falls back to the other.
asio::awaitable<Result<UpstreamConnection>> take_road(const net::DownstreamPair* downstream,
                                                      const std::string& connect_host, std::uint16_t port,
                                                      UpstreamTimeouts timeouts) {
  if (downstream != nullptr) co_return co_await connect_through_downstream(*downstream, connect_host, port, timeouts);
  co_return co_await connect_direct(connect_host, port, timeouts);
}

}  // namespace

Result<TargetHostPort> parse_host_port(std::string_view text) {
  static constexpr http1::HostPortMessages kMessages{"缺少端口: {}", "无效IPv6地址格式: {}", "无效端口: {}"};
  return http1::parse_host_port(text, kMessages);
}

std::optional<DnsMapping> resolve_dns_mapping(std::string_view host, bool force_downstream_dns,
                                              const rules::DnsConfigs* dns_configs,
                                              const std::optional<std::string>& rule_dns) {
  if (rule_dns) {
    const auto trimmed = utils::trim(*rule_dns);
    if (!trimmed.empty()) return DnsMapping{std::string(trimmed), core::DnsSource::Rule};
  }
  if (!force_downstream_dns && dns_configs != nullptr) {
    if (auto m = dns_configs->resolve_host(host)) return DnsMapping{std::move(m->ip), core::DnsSource::GlobalConfig};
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

asio::awaitable<Result<UpstreamConnection>> connect_upstream(std::string_view target, const DownstreamHandle& downstream,
                                                             const rules::DnsConfigs* dns_configs,
                                                             const std::optional<std::string>& rule_dns,
                                                             UpstreamTimeouts timeouts) {
  auto split = parse_host_port(target);
  if (!split) co_return utils::fail(std::move(split.error()));
  const bool force = downstream && downstream->first.force_downstream_dns;
  log()->debug("DNS解析 | host={} port={} force_downstream_dns={}", split->host, split->port, force);

  auto mapping = resolve_dns_mapping(split->host, force, dns_configs, rule_dns);
  if (mapping) {
    log()->debug("[DNS] 使用覆盖映射 | {} -> {} ({})", split->host, mapping->address, source_name(mapping->source));
  }
  const std::string& connect_host = mapping ? mapping->address : split->host;

  auto connected = co_await take_road(downstream.get(), connect_host, split->port, timeouts);
  if (!connected) co_return connected;
  if (mapping) {
    if (connected->dns_result) {
      connected->dns_result->domain = split->host;
      connected->dns_result->source = mapping->source;
    } else {
      connected->dns_result = core::DnsResult{split->host, mapping->address, 0, mapping->source};
    }
  }
  co_return connected;
}

asio::awaitable<Result<UpstreamConnection>> connect_target(UpstreamTimeouts timeouts, std::string_view target,
                                                           const DownstreamHandle& downstream,
                                                           const rules::DnsConfigs* dns_configs) {
  static const std::optional<std::string> no_rule_dns;
  co_return co_await connect_upstream(target, downstream, dns_configs, no_rule_dns, timeouts);
}

}  // namespace vantrel::protocols::shared
