// Everything one client connection carries from the accept loop into the
// engines, the builder that assembles it, and the connection handler: detect
// the protocol, report the connection to the hooks, count it, hand it to the
// engine for its protocol and report how it ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/certificate_handle.hpp"
#include "core/connection_records.hpp"
#include "core/protocol/protocol_hooks.hpp"
#include "core/protocol/protocol_stack.hpp"
#include "core/routing_snapshot.hpp"
#include "core/runtime_settings.hpp"
#include "dns/resolver.hpp"
#include "metrics/metrics.hpp"
#include "metrics/timing.hpp"
#include "net/upstream_connect.hpp"
#include "rules/dns.hpp"
#include "rules/speed_limits.hpp"
#include "utils/admission.hpp"
#include "utils/descriptor_budget.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace vantrel::rules {
class BypassState;
class ForwardEngine;
}  // namespace vantrel::rules

namespace vantrel::core {

// The client side of the connection.
struct ConnectionContext {
  // The accepted client stream; empty once an engine took it.
  std::optional<utils::BoxedStream> stream;
  // Empty from the accept loop: the builder puts a fresh id in its place, and
  // the handler replaces that by the id the hooks recorded the connection under.
  std::string connection_id;
  SocketAddr client_addr;
  // The root authority and host certificates for interception and /ssl;
  // null where no manager was built (tests).
  SharedCertificateManager cert_manager;
  // Copy of `enable_mitm` at accept time; false while the proxy is paused.
  bool enable_mitm = false;
  // The accept loop's place for the connection, which it may give to a
  // newcomer at the connection cap until the connection finished its first
  // request head; null (tests): none.
  std::shared_ptr<utils::AdmissionTicket> admission;
  // The descriptors the proxy's connections may hold, from which this one
  // took its own two; its HTTP/2 streams past the first take theirs from it
  // too. Null (tests): no bound.
  std::shared_ptr<utils::DescriptorBudget> descriptors;
};

// The connection finished a request head (or a SOCKS request): it is no
// longer let go for a newcomer at the connection cap.
inline void mark_engaged(const ConnectionContext& connection) noexcept {
  if (connection.admission) connection.admission->engaged();
}

// Routing and capture settings copied at accept time, so that later changes do
// not reach a connection already running. Only the rule engine is shared.
struct RoutingContext {
  // Shared and immutable, so handing it on costs a reference count; never null.
  DnsConfigsSnapshot dns_configs = empty_dns_configs();
  rules::RateLimitStoreConfig rate_limits;
  std::uint64_t request_body_threshold_bytes = 0;
  std::uint64_t response_body_threshold_bytes = 0;
  bool capture_full_body_enabled = false;
  // The most bytes of one body held whole in memory.
  std::uint64_t body_size_limit = kDefaultBodySizeLimit;
  // Fresh holders with copies of the modes, private to this connection.
  std::shared_ptr<rules::BypassState> bypass_mode;
  std::shared_ptr<rules::BypassState> downstream_mode;
  std::shared_ptr<rules::ForwardEngine> forward_engine;
  // The configured downstream proxy as it was at accept time; null when none
  // is configured (or the proxy is paused).
  net::DownstreamHandle downstream_proxy;
  // False for a client that is not on this machine: such a client may not
  // reach this machine's loopback or link-local services through the proxy.
  bool local_destinations_allowed = true;
  // Looks up destination names; null: the connector's default resolver.
  std::shared_ptr<dns::Resolver> resolver;
};

// The downstream proxy a request for `host` goes through: the configured one
// when the downstream list admits the host (a context without a list sends
// every host through it), else none.
const net::DownstreamHandle& downstream_for_host(const RoutingContext& routing, std::string_view host);

// The speed limits and capture settings of the routing context.
RoutingSnapshot routing_snapshot(const RoutingContext& routing);

// The services the engines report to, and the stack that serves the
// connection.
struct HooksContext {
  SharedProtocolHooks hooks;
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<const std::filesystem::path> body_cache_dir;
  // Null: the installed stack.
  SharedProtocolStack protocol_stack;
};

struct ProxyContext {
  metrics::TimingCollector timing;
  ConnectionContext connection;
  RoutingContext routing;
  HooksContext hooks;
};

class ProxyContextBuilder {
 public:
  ProxyContextBuilder() = default;

  // An empty `connection_id` is replaced by a new random version-4 UUID.
  ProxyContextBuilder& with_connection(ConnectionContext connection);
  ProxyContextBuilder& with_routing(RoutingContext routing);
  ProxyContextBuilder& with_hooks(HooksContext hooks);

  // Internal when the connection, routing or hooks part is missing (checked in
  // that order). Empties the builder either way. The connection's stopwatch
  // starts here.
  utils::Result<ProxyContext> build();

 private:
  std::optional<ConnectionContext> connection_;
  std::optional<RoutingContext> routing_;
  std::optional<HooksContext> hooks_;
};

// Takes the accepted client stream out of the connection, once: a second take
// fails with Internal "TCP stream missing in ProxyContext".
utils::Result<utils::BoxedStream> take_client_stream(ConnectionContext& connection);

// Detects, reports, counts, routes to the engine and reports the end. Once the
// hooks were told of the connection they are always told how it ended.
utils::Awaitable<utils::Result<void>> handle_connection(ProxyContext context);

// The task the accept loop spawns for each connection: builds the context and
// runs the handler, logging a failure of either. Never fails.
utils::Awaitable<void> run_connection_task(ConnectionContext connection, RoutingContext routing,
                                           SocketAddr client_addr, HooksContext hooks);

}  // namespace vantrel::core
