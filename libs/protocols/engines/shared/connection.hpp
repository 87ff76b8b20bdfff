// The one road from an engine to a destination: resolve the host (a rule's
// choice, then the DNS configurations, then the system resolver), connect over
// TCP within the time limits, or chain through the downstream proxy, and hand
// back the stream with the DNS record and timings for the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core/hook_records.hpp"
#include "net/downstream.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "rules/dns.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::shared {

struct UpstreamTimeouts {
  std::chrono::milliseconds connect_timeout{30'000};  // the TCP connect; also the whole proxy road
  std::chrono::milliseconds dns_timeout{10'000};      // the resolver lookup
};

// The downstream proxy as connections hold it: shared and read only.
using DownstreamHandle = std::shared_ptr<const net::DownstreamPair>;

struct DnsMapping {
  std::string address;  // replaces the host for connecting
  core::DnsSource source = core::DnsSource::Rule;

  friend bool operator==(const DnsMapping&, const DnsMapping&) = default;
};

struct UpstreamConnection {
  std::unique_ptr<utils::TcpStream> stream;
  std::optional<core::DnsResult> dns_result;
  boost::asio::ip::tcp::endpoint server_addr;
  std::optional<boost::asio::ip::tcp::endpoint> downstream_proxy_addr;
  std::uint64_t dns_ms = 0;
  std::uint64_t tcp_ms = 0;
};

struct UpstreamRoute {
  std::string target;
  std::optional<std::string> mapped_address;
  bool via_downstream = false;
  bool force_downstream_dns = false;

  friend bool operator==(const UpstreamRoute&, const UpstreamRoute&) = default;
};

using TargetHostPort = http1::HostPort;

// "host:port" or "[v6]:port"; InvalidHttpRequest "缺少端口: {}",
// "无效IPv6地址格式: {}" or "无效端口: {}" with the whole input.
utils::Result<TargetHostPort> parse_host_port(std::string_view text);

// A rule's address (trimmed, not blank) first, then the DNS configurations
// unless the downstream proxy resolves names itself.
std::optional<DnsMapping> resolve_dns_mapping(std::string_view host, bool force_downstream_dns,
                                              const rules::DnsConfigs* dns_configs,
                                              const std::optional<std::string>& rule_dns);

// The routing decision of connect_upstream, without connecting or logging.
utils::Result<UpstreamRoute> prepare_upstream_target(std::string_view target, const DownstreamHandle& downstream,
                                                     const rules::DnsConfigs* dns_configs,
                                                     const std::optional<std::string>& rule_dns);

// Every argument is read only during the call and must outlive it.
utils::Awaitable<utils::Result<UpstreamConnection>> connect_upstream(std::string_view target,
                                                                     const DownstreamHandle& downstream,
                                                                     const rules::DnsConfigs* dns_configs,
                                                                     const std::optional<std::string>& rule_dns,
                                                                     UpstreamTimeouts timeouts);

// connect_upstream without a rule's DNS choice.
utils::Awaitable<utils::Result<UpstreamConnection>> connect_target(UpstreamTimeouts timeouts, std::string_view target,
                                                                   const DownstreamHandle& downstream,
                                                                   const rules::DnsConfigs* dns_configs);

}  // namespace vantrel::protocols::shared
