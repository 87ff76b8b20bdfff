#include "core/proxy_context.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "core/protocol/protocol_stack.hpp"
#include "rules/bypass.hpp"
#include "utils/log.hpp"
#include "utils/uuid.hpp"

namespace vantrel::core {

namespace {

const std::shared_ptr<spdlog::logger>& handler_log() {
  static const auto log = utils::log::logger("vantrel_core::layer::processing::handler");
  return log;
}

const std::shared_ptr<spdlog::logger>& task_log() {
  static const auto log = utils::log::logger("vantrel_core::proxy_manager");
  return log;
}

// The engine for the detected protocol. An exception escaping an engine (none
// should) still ends as an error, so the connection is reported closed.
utils::Awaitable<utils::Result<CompletedSessions>> serve_detected(ProtocolStack& stack, DetectedProtocol protocol,
                                                                  ProxyContext& context) {
  utils::Result<CompletedSessions> outcome = CompletedSessions{};
  try {
    switch (protocol) {
      case DetectedProtocol::Http1:
        outcome = co_await stack.serve_http1(context);
        break;
      case DetectedProtocol::Tls:
        outcome = co_await stack.serve_https(context);
        break;
      case DetectedProtocol::Socks5: {
        std::string id = context.connection.connection_id;
        outcome = co_await stack.serve_socks5(context, std::move(id));
        break;
      }
      case DetectedProtocol::Unknown:
        break;
    }
  } catch (const std::exception& e) {
    outcome = utils::fail(utils::ProxyError::internal(e.what()));
  } catch (...) {
    // The edge between the engines and the connection: nothing of a foreign
    // exception may end the connection task without its close.
    VANTREL_LOG_ERROR(handler_log(), "[{}] connection engine threw a foreign exception", context.connection.connection_id);
    outcome = utils::fail(utils::ProxyError::internal("connection engine failed"));
  }
  co_return outcome;
}

// The route's log line and metrics label.
std::string_view route(DetectedProtocol protocol, const std::string& id, const SocketAddr& addr) {
  const auto& log = handler_log();
  switch (protocol) {
    case DetectedProtocol::Http1:
      VANTREL_LOG_DEBUG(log, "[{}][ROUTE] → HTTP/1.1 Engine", id);
      return "http1";
    case DetectedProtocol::Tls:
      VANTREL_LOG_DEBUG(log, "[{}][ROUTE] → HTTPS Engine", id);
      return "https";
    case DetectedProtocol::Socks5:
      VANTREL_LOG_DEBUG(log, "[{}][ROUTE] → SOCKS5 Engine", id);
      return "socks5";
    case DetectedProtocol::Unknown:
      break;
  }
  VANTREL_LOG_WARN(log, "[{}][ROUTE] Unknown protocol | addr={}", id, addr.to_string());
  return "unknown";
}

}  // namespace

ProxyContextBuilder& ProxyContextBuilder::with_connection(ConnectionContext connection) {
  if (connection.connection_id.empty()) connection.connection_id = utils::uuid_v4();
  connection_ = std::move(connection);
  return *this;
}

ProxyContextBuilder& ProxyContextBuilder::with_routing(RoutingContext routing) {
  routing_ = std::move(routing);
  return *this;
}

ProxyContextBuilder& ProxyContextBuilder::with_hooks(HooksContext hooks) {
  hooks_ = std::move(hooks);
  return *this;
}

utils::Result<ProxyContext> ProxyContextBuilder::build() {
  // Whatever is left goes with the builder's old state, success or not.
  ProxyContextBuilder parts = std::move(*this);
  *this = ProxyContextBuilder{};
  if (!parts.connection_) return utils::fail(utils::ProxyError::internal("ConnectionContext required for ProxyContext"));
  if (!parts.routing_) return utils::fail(utils::ProxyError::internal("RoutingContext required for ProxyContext"));
  if (!parts.hooks_) return utils::fail(utils::ProxyError::internal("HooksContext required for ProxyContext"));
  return ProxyContext{metrics::TimingCollector{}, std::move(*parts.connection_), std::move(*parts.routing_),
                      std::move(*parts.hooks_)};
}

utils::Awaitable<utils::Result<void>> handle_connection(ProxyContext context) {
  const auto& log = handler_log();
  const SocketAddr client_addr = context.connection.client_addr;
  const SharedProtocolHooks hooks = context.hooks.hooks;
  const std::shared_ptr<metrics::Metrics> metrics = context.hooks.metrics;

  if (!context.connection.stream || !*context.connection.stream) {
    co_return utils::fail(utils::ProxyError::internal("TCP stream already consumed or missing"));
  }
  utils::BoxedStream stream = std::move(*context.connection.stream);
  context.connection.stream.reset();

  // The program hands its stack down; without one the installed stack serves.
  SharedProtocolStack stack_handle = context.hooks.protocol_stack;
  if (!stack_handle) {
    utils::Result<SharedProtocolStack> installed = get_protocol_stack();
    if (!installed) co_return utils::fail(std::move(installed.error()));
    stack_handle = std::move(*installed);
  }
  ProtocolStack& stack = *stack_handle;

  // The proxy's end of the socket, read before detection wraps the stream.
  std::optional<SocketAddr> local_addr;
  if (auto* socket = stream->tcp_socket()) {
    boost::system::error_code ec;
    const auto local = socket->local_endpoint(ec);
    if (!ec) local_addr = to_socket_addr(local);
  }

  utils::Result<DetectedProtocol> detected = co_await stack.detect_protocol(*stream);
  if (!detected) {
    VANTREL_LOG_WARN(log, "[DETECT-ERR] Protocol detection failed | addr={} | error={}", client_addr.to_string(),
                     detected.error().to_string());
    if (metrics) {
      metrics->record_connection("unknown");
      metrics->connection_closed();
    }
    co_return utils::fail(std::move(detected.error()));
  }
  const DetectedProtocol protocol = *detected;

  metrics::Timing timing = context.timing.to_timing();
  ConnectionAcceptInfo accept_info{"TCP", std::string(display_name(protocol)), client_addr, std::move(local_addr)};
  std::string id = co_await hooks->on_connection_accepted(std::move(accept_info), timing);
  context.timing.apply_timing(timing);
  context.connection.connection_id = id;
  VANTREL_LOG_INFO(log, "[{}][DETECT] Protocol Detected | proxy_protocol={} | addr={}", id, display_name(protocol),
                   client_addr.to_string());

  context.connection.stream = std::move(stream);

  const std::string_view label = route(protocol, id, client_addr);
  if (metrics) metrics->record_connection(label);
  utils::Result<CompletedSessions> outcome = co_await serve_detected(stack, protocol, context);
  // The connection counted open above has ended, however the engine returned.
  if (metrics) metrics->connection_closed();

  if (outcome) {
    VANTREL_LOG_INFO(log, "[{}][COMPLETE] Finished | sessions={}", id, outcome->size());
    co_await hooks->on_connection_closed(id, CloseReason{close_reason::Normal{}});
    co_return utils::Result<void>{};
  }
  utils::ProxyError error = std::move(outcome.error());
  if (error.is_missing_close_notify()) {
    VANTREL_LOG_INFO(log, "[{}][COMPLETE] Peer closed TLS without close_notify; treated as normal close | error={}",
                     id, error.to_string());
    co_await hooks->on_connection_closed(id, CloseReason{close_reason::Normal{}});
    co_return utils::Result<void>{};
  }
  std::string text = error.to_string();
  VANTREL_LOG_ERROR(log, "[{}][COMPLETE] Failed | error={}", id, text);
  CloseReason reason{close_reason::Error{{std::move(text)}}};
  co_await hooks->on_connection_closed(id, std::move(reason));
  co_return utils::fail(std::move(error));
}

utils::Awaitable<void> run_connection_task(ConnectionContext connection, RoutingContext routing,
                                           SocketAddr client_addr, HooksContext hooks) {
  const auto& log = task_log();
  ProxyContextBuilder builder;
  builder.with_connection(std::move(connection)).with_routing(std::move(routing)).with_hooks(std::move(hooks));
  utils::Result<ProxyContext> context = builder.build();
  if (!context) {
    VANTREL_LOG_ERROR(log, "[CONN-ERR] Context构建失败 | addr={} | error={}", client_addr.to_string(),
                      context.error().to_string());
    co_return;
  }
  utils::Result<void> handled = co_await handle_connection(std::move(*context));
  if (!handled) {
    VANTREL_LOG_ERROR(log, "[CONN-ERR] 连接处理失败 | addr={} | error={}", client_addr.to_string(),
                      handled.error().to_string());
  }
}

const net::DownstreamHandle& downstream_for_host(const RoutingContext& routing, std::string_view host) {
  static const net::DownstreamHandle none;
  if (!routing.downstream_proxy) return none;
  if (routing.downstream_mode && !rules::should_intercept_host(*routing.downstream_mode, host)) return none;
  return routing.downstream_proxy;
}

RoutingSnapshot routing_snapshot(const RoutingContext& routing) {
  return RoutingSnapshot{.rate_limits = routing.rate_limits,
                         .request_body_threshold_bytes = routing.request_body_threshold_bytes,
                         .response_body_threshold_bytes = routing.response_body_threshold_bytes,
                         .capture_full_body_enabled = routing.capture_full_body_enabled,
                         .body_size_limit = routing.body_size_limit};
}

utils::Result<utils::BoxedStream> take_client_stream(ConnectionContext& connection) {
  if (!connection.stream) return utils::fail(utils::ProxyError::internal("TCP stream missing in ProxyContext"));
  utils::BoxedStream stream = std::move(*connection.stream);
  connection.stream.reset();
  return stream;
}

}  // namespace vantrel::core
