// The one road from an engine to a destination: resolve the host (a rule's
// choice, then the DNS configurations, then the resolver), connect over TCP
// within the time limits, or chain through the downstream proxy, and hand back
// the stream with the DNS record and timings for the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "dns/dns_result.hpp"
#include "dns/resolver.hpp"
#include "net/downstream.hpp"
#include "net/local_destination.hpp"
#include "rules/dns.hpp"
#include "utils/error.hpp"
#include "utils/host_port.hpp"
#include "utils/stream.hpp"

namespace vantrel::utils {
class TcpStream;
}  // namespace vantrel::utils

namespace vantrel::net {

struct UpstreamTimeouts {
  std::chrono::milliseconds connect_timeout{30'000};  // the TCP connect; also the whole proxy road
  std::chrono::milliseconds dns_timeout{10'000};      // the resolver lookup
};

// The downstream proxy as connections hold it: shared and read only.
using DownstreamHandle = std::shared_ptr<const DownstreamPair>;

using dns::DnsResult;
using dns::DnsSource;

struct DnsMapping {
  std::string address;  // replaces the host for connecting
  DnsSource source = DnsSource::Rule;

  friend bool operator==(const DnsMapping&, const DnsMapping&) = default;
};

struct UpstreamConnection {
  utils::BoxedStream stream;
  std::optional<DnsResult> dns_result;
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

// "host:port" or "[v6]:port"; InvalidHttpRequest "缺少端口: {}",
// "无效IPv6地址格式: {}" or "无效端口: {}" with the whole input.
utils::Result<utils::HostPort> parse_host_port(std::string_view text);

// A rule's address (trimmed, not blank) first, then the DNS configurations
// unless the downstream proxy resolves names itself.
std::optional<DnsMapping> resolve_dns_mapping(const utils::Host& host, bool force_downstream_dns,
                                              const rules::DnsConfigs* dns_configs,
                                              const std::optional<std::string>& rule_dns);

// The routing decision of connect_upstream, without connecting or logging.
utils::Result<UpstreamRoute> prepare_upstream_target(std::string_view target, const DownstreamHandle& downstream,
                                                     const rules::DnsConfigs* dns_configs,
                                                     const std::optional<std::string>& rule_dns);

// Ends a direct connect while it is under way, for a caller whose reason to
// connect went away (its client left): the socket being connected is closed,
// and a connect not started yet does not start. Called on the connecting
// coroutine's executor; outlives the connect.
class ConnectAbort {
 public:
  void abort() noexcept;
  bool aborted() const noexcept { return aborted_; }

 private:
  friend class ConnectAbortScope;
  utils::TcpStream* connecting_ = nullptr;
  bool aborted_ = false;
};

// Every argument is read only during the call and must outlive it. Names are
// looked up with `resolver`, or the process resolver when it is null.
// `policy` is checked on the address dialled on the direct road; the road
// through the downstream proxy is the user's own choice and is not checked.
utils::Awaitable<utils::Result<UpstreamConnection>> connect_upstream(const utils::HostPort& target,
                                                                     const DownstreamHandle& downstream,
                                                                     const rules::DnsConfigs* dns_configs,
                                                                     const std::optional<std::string>& rule_dns,
                                                                     UpstreamTimeouts timeouts,
                                                                     DestinationPolicy policy,
                                                                     dns::Resolver* resolver = nullptr,
                                                                     ConnectAbort* abort = nullptr);
// The same from "host:port" text, split with parse_host_port.
utils::Awaitable<utils::Result<UpstreamConnection>> connect_upstream(std::string_view target,
                                                                     const DownstreamHandle& downstream,
                                                                     const rules::DnsConfigs* dns_configs,
                                                                     const std::optional<std::string>& rule_dns,
                                                                     UpstreamTimeouts timeouts,
                                                                     DestinationPolicy policy,
                                                                     dns::Resolver* resolver = nullptr,
                                                                     ConnectAbort* abort = nullptr);

// connect_upstream without a rule's DNS choice.
utils::Awaitable<utils::Result<UpstreamConnection>> connect_target(UpstreamTimeouts timeouts, std::string_view target,
                                                                   const DownstreamHandle& downstream,
                                                                   const rules::DnsConfigs* dns_configs,
                                                                   DestinationPolicy policy,
                                                                   dns::Resolver* resolver = nullptr);

}  // namespace vantrel::net
