#include "protocols/engines/http2/engine.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/protocol/protocol_hooks.hpp"
#include "net/tls_alpn.hpp"
#include "protocols/engines/http1/connect.hpp"
#include "protocols/engines/http1/message_io.hpp"
#include "protocols/engines/http2/bridge.hpp"
#include "protocols/engines/http2/session.hpp"
#include "protocols/exchange/exchange.hpp"
#include "utils/descriptor_budget.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::protocols::http2 {

const std::shared_ptr<spdlog::logger>& engine_log() {
  static const auto log = utils::log::logger("vantrel_protocols::engines::http2::engine");
  return log;
}

namespace {

namespace asio = boost::asio;
using utils::Awaitable;
using utils::ProxyError;

// A stream that waits this long for another one to connect its road
// connects on its own.
constexpr std::chrono::seconds kRoadWaitLimit{30};
// RST_STREAM codes.
constexpr std::uint32_t kProtocolError = 1;
constexpr std::uint32_t kRefusedStream = 7;

// What a stream beside the first of its connection may open: a destination
// connection of its own (an HTTP/1.1 destination takes one per stream) and a
// capture file.
constexpr std::size_t kStreamDescriptors = 2;

// A destination connection no stream has used for this long is closed.
constexpr std::chrono::seconds kDestinationIdleLimit{60};

H2Limits destination_limits() {
  H2Limits limits;
  limits.idle_timeout = kDestinationIdleLimit;
  return limits;
}

// Tasks that must all end before what they borrow goes: a count, and a timer
// that wakes the one waiting for it to reach zero.
class TaskCount {
 public:
  explicit TaskCount(const asio::any_io_executor& executor) : idle_(executor) {}

  void started() noexcept { ++running_; }
  void ended() noexcept {
    --running_;
    idle_.cancel();
  }
  std::size_t running() const noexcept { return running_; }
  // Until no task runs, whatever cancellation the caller is under.
  Awaitable<void> drained() {
    co_await asio::this_coro::reset_cancellation_state();
    co_await fewer_than(1);
  }
  // Until fewer than `n` tasks run. One waiter at a time.
  Awaitable<void> fewer_than(std::size_t n) {
    while (running_ >= n) {
      idle_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  std::size_t running_ = 0;
  asio::steady_timer idle_;
};

// The destinations' h2 connections of one client connection, one per road:
// the streams of a road share it, each with a stream of its own on it.
class DestinationPool final : public exchange::SharedDestinations {
 public:
  DestinationPool(asio::any_io_executor executor, std::string connection_id)
      : executor_(std::move(executor)), connection_id_(std::move(connection_id)), sessions_(executor_) {}

  Awaitable<exchange::SharedLease> open(const exchange::DestinationRoute& road) override {
    const auto give_up = std::chrono::steady_clock::now() + kRoadWaitLimit;
    for (;;) {
      Road& entry = road_of(road);
      if (entry.session && !entry.session->closed() && !entry.session->goaway_received()) {
        co_return exchange::SharedLease{std::make_unique<DestinationStreamBridge>(entry.session, executor_), nullptr};
      }
      entry.session.reset();
      if (!entry.connecting) {
        entry.connecting = true;
        // The road's waiters wait as long as the connect may take; its
        // outcome wakes them sooner. Only the connecting stream sets the
        // time: a waiter that did would wake all the others.
        entry.wake->expires_at(give_up);
        co_return exchange::SharedLease{nullptr, std::make_shared<Connecting>(*this, road)};
      }
      // Waited long enough, or the connect has run past its time: this stream connects on its own.
      const auto now = std::chrono::steady_clock::now();
      if (now >= give_up || entry.wake->expiry() <= now) co_return exchange::SharedLease{};
      // Another stream connects the road: its outcome decides.
      const std::shared_ptr<asio::steady_timer> wake = entry.wake;
      boost::system::error_code ec;
      co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  Awaitable<utils::Result<utils::BoxedStream>> adopt(const exchange::DestinationRoute& road,
                                                      utils::BoxedStream secured) override {
    std::shared_ptr<H2Session> session = H2Session::client(std::move(secured), destination_limits());
    auto shaken = co_await session->handshake();
    if (!shaken) {
      co_return utils::fail(ProxyError::http2_frame_error(
          fmt::format("Upstream HTTP/2 handshake failed: {}", shaken.error().description())));
    }
    sessions_.started();
    auto drive = [](std::shared_ptr<H2Session> driven, DestinationPool* pool) -> Awaitable<void> {
      auto ran = co_await driven->run();
      if (!ran) {
        VANTREL_LOG_DEBUG(engine_log(), "[{}][H2] 上游连接结束 | error={}", pool->connection_id_,
                          ran.error().to_string());
      }
      pool->sessions_.ended();
    };
    asio::co_spawn(executor_, drive(session, this), asio::detached);
    Road& entry = road_of(road);
    if (entry.session) entry.session->close();
    entry.session = session;
    entry.connecting = false;
    entry.wake->cancel();
    co_return utils::BoxedStream(std::make_unique<DestinationStreamBridge>(std::move(session), executor_));
  }

  // Ends every destination connection and waits for their tasks.
  Awaitable<void> close() {
    for (Road& entry : roads_) {
      if (entry.session) entry.session->close();
      entry.session.reset();
    }
    co_await sessions_.drained();
  }

 private:
  struct Road {
    exchange::DestinationRoute road;
    std::shared_ptr<H2Session> session;
    bool connecting = false;
    std::shared_ptr<asio::steady_timer> wake;
  };

  // Held by the stream that connects a road; its end lets the waiting ones go on.
  struct Connecting {
    Connecting(DestinationPool& pool, exchange::DestinationRoute road) : pool(pool), road(std::move(road)) {}
    ~Connecting() {
      Road& entry = pool.road_of(road);
      entry.connecting = false;
      entry.wake->cancel();
    }
    DestinationPool& pool;
    exchange::DestinationRoute road;
  };

  Road& road_of(const exchange::DestinationRoute& road) {
    for (Road& entry : roads_) {
      if (entry.road == road) return entry;
    }
    roads_.push_back(Road{road, nullptr, false, std::make_shared<asio::steady_timer>(executor_)});
    return roads_.back();
  }

  asio::any_io_executor executor_;
  std::string connection_id_;
  // Few roads per connection: a list beats a map. Entries never move while
  // a stream waits on one (a deque would do as well; waits hold the timer).
  std::vector<Road> roads_;
  TaskCount sessions_;
};

// An HTTP/2 message has no connection-level fields: those in a record came
// from the bridge (the chunked framing it gives the driver) or from an
// HTTP/1.1 destination's connection, and never crossed to the client.
void drop_connection_fields(core::HeaderMap& headers) {
  headers.erase_if([](const auto& entry) {
    for (std::string_view hop : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
      if (utils::eq_ignore_ascii_case(entry.first, hop)) return true;
    }
    return false;
  });
}

// The session reports of a connection's streams, passed on as they are but
// for the protocol version of their request and response and the fields
// HTTP/2 has no place for: the client spoke HTTP/2, whatever the bridge
// handed the driver.
class StreamHooks final : public core::ProtocolHooks {
 public:
  explicit StreamHooks(core::ProtocolHooks& inner) : inner_(inner) {}

  Awaitable<std::string> on_connection_accepted(core::ConnectionAcceptInfo connection,
                                                const metrics::Timing& timing) override {
    return inner_.on_connection_accepted(std::move(connection), timing);
  }
  Awaitable<void> on_connection_closed(std::string_view connection_id, core::CloseReason reason) override {
    return inner_.on_connection_closed(connection_id, std::move(reason));
  }
  Awaitable<std::string> on_session_started(core::SessionStartInfo session, const metrics::Timing& timing) override {
    return inner_.on_session_started(std::move(session), timing);
  }
  Awaitable<core::CompletedSessionRecord> on_session_completed(std::string_view session_id,
                                                               core::SessionCompleteInfo completion,
                                                               const metrics::Timing& timing) override {
    if (completion.request_headers) drop_connection_fields(*completion.request_headers);
    if (completion.response_headers) drop_connection_fields(*completion.response_headers);
    return inner_.on_session_completed(session_id, std::move(completion), timing);
  }
  Awaitable<void> on_session_completing(std::string_view session_id, core::SessionCompleteInfo completion,
                                        const metrics::Timing& timing, core::PendingCompletion& pending) override {
    if (completion.request_headers) drop_connection_fields(*completion.request_headers);
    if (completion.response_headers) drop_connection_fields(*completion.response_headers);
    return inner_.on_session_completing(session_id, std::move(completion), timing, pending);
  }
  Awaitable<core::CompletedSessionRecord> on_session_completion_sent(std::string_view session_id,
                                                                     core::PendingCompletion& pending,
                                                                     std::uint64_t duration_ms,
                                                                     core::SessionCompleteInfo* correction) override {
    if (correction != nullptr && correction->request_headers) drop_connection_fields(*correction->request_headers);
    if (correction != nullptr && correction->response_headers) drop_connection_fields(*correction->response_headers);
    return inner_.on_session_completion_sent(session_id, pending, duration_ms, correction);
  }
  Awaitable<void> on_session_answered(std::string_view session_id) override {
    return inner_.on_session_answered(session_id);
  }
  Awaitable<void> on_tcp_connected(std::string_view session_id, std::uint64_t dns_ms,
                                   std::uint64_t connect_duration_ms) override {
    return inner_.on_tcp_connected(session_id, dns_ms, connect_duration_ms);
  }
  Awaitable<void> on_proxy_selected(std::string_view session_id, core::ProxyInfo proxy) override {
    return inner_.on_proxy_selected(session_id, std::move(proxy));
  }
  Awaitable<void> on_tls_handshake_complete(std::string_view connection_id, std::string_view session_connect_id,
                                            core::TlsInfo tls) override {
    return inner_.on_tls_handshake_complete(connection_id, session_connect_id, std::move(tls));
  }
  Awaitable<void> on_tls_handshake_failed(std::string_view session_id, std::string_view error) override {
    return inner_.on_tls_handshake_failed(session_id, error);
  }
  Awaitable<void> on_request_received(std::string_view session_id, core::RequestInfo request) override {
    request.http_version = "2";
    drop_connection_fields(request.headers);
    return inner_.on_request_received(session_id, std::move(request));
  }
  Awaitable<void> on_response_received(std::string_view session_id, core::ResponseInfo response) override {
    response.http_version = "2";
    drop_connection_fields(response.headers);
    return inner_.on_response_received(session_id, std::move(response));
  }
  Awaitable<void> on_data_transferred(std::string_view session_id, std::uint64_t bytes_sent,
                                      std::uint64_t bytes_received) override {
    return inner_.on_data_transferred(session_id, bytes_sent, bytes_received);
  }
  Awaitable<void> on_upstream_timing(std::string_view session_id, std::uint64_t dns_ms, std::uint64_t tcp_ms,
                                     std::optional<core::DnsResult> dns) override {
    return inner_.on_upstream_timing(session_id, dns_ms, tcp_ms, std::move(dns));
  }
  Awaitable<void> on_tls_handshake_start(std::string_view session_id) override {
    return inner_.on_tls_handshake_start(session_id);
  }
  Awaitable<void> on_mitm_cert_ready(std::string_view session_id) override {
    return inner_.on_mitm_cert_ready(session_id);
  }
  Awaitable<void> on_response_timing(std::string_view session_id, std::uint64_t ttfb_ms,
                                     std::uint64_t download_ms) override {
    return inner_.on_response_timing(session_id, ttfb_ms, download_ms);
  }
  Awaitable<void> on_server_connected(std::string_view session_id, core::SocketAddr server_addr,
                                      std::optional<core::SocketAddr> downstream_proxy_addr) override {
    return inner_.on_server_connected(session_id, std::move(server_addr), std::move(downstream_proxy_addr));
  }
  Awaitable<void> on_alpn_changed(std::string_view session_id, std::string alpn) override {
    return inner_.on_alpn_changed(session_id, std::move(alpn));
  }
  Awaitable<void> on_rules_matched(std::string_view session_id, std::vector<rules::MatchedRule> rules) override {
    return inner_.on_rules_matched(session_id, std::move(rules));
  }

 private:
  core::ProtocolHooks& inner_;
};

// The client's transport ended under streams still open (a tab closed
// mid-download, a reset, an end without close_notify): the client went away,
// as clients do, and each stream records its own end. Not a failure of the
// connection.
bool client_went_away(const ProxyError& error) {
  switch (error.cause()) {
    case utils::ErrorCause::end_of_stream:
    case utils::ErrorCause::reset:
    case utils::ErrorCause::broken_pipe:
    case utils::ErrorCause::missing_close_notify:
      return true;
    default:
      return false;
  }
}

// What the streams of one client connection share; it outlives all of them.
struct ClientConnection {
  core::ProxyContext& context;
  StreamHooks hooks;
  std::filesystem::path body_dir;
  exchange::TunnelFacts facts;
  std::uint16_t default_port = 443;
  // A stream's request body may pause as long as the connection may idle.
  std::chrono::milliseconds body_idle_limit{http1::kRequestBodyIdleLimit};
  exchange::ExchangeOptions options;
  core::CompletedSessions completed;
  std::uint32_t streams_done = 0;
  bool exchanged = false;
};

Awaitable<void> serve_stream(ClientConnection& shared, std::shared_ptr<H2Stream> stream, std::uint32_t number) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& connection_id = shared.context.connection.connection_id;
  const auto executor = co_await asio::this_coro::executor;
  auto request = request_from_head(stream->request_head(), stream->head_ended_stream(), shared.facts.tunnel_host);
  if (!request) {
    VANTREL_LOG_ERROR(engine_log(), "[{}][STREAM-{}] ✗ 处理失败 | error={}", connection_id, number,
                      request.error().to_string());
    stream->reset(kProtocolError);
    co_return;
  }
  const std::string host = *request->headers.find("host");
  exchange::Destination destination = http1::tunnel_destination(*request, host, shared.default_port, "https");
  ClientStreamBridge client(stream, request->framing, request->method == "HEAD", executor);
  utils::ReadBuffer buffer;
  utils::ReadBuffer upstream_buffer;
  core::ProtocolHooks& hooks = shared.hooks;
  http1::Http1MessageIo io(client, buffer, hooks, shared.body_dir, shared.body_idle_limit);
  exchange::Connection connection{.client = client,
                                  .buffer = buffer,
                                  .upstream_buffer = upstream_buffer,
                                  .connection_id = connection_id,
                                  .hooks = hooks,
                                  .routing = shared.context.routing,
                                  .body_dir = shared.body_dir,
                                  .io = io,
                                  .completed_sessions = {},
                                  .handled_requests = 0,
                                  .watch = {},
                                  .tunnel = &shared.facts,
                                  .stream_id = number};
  shared.exchanged = true;
  auto ended = co_await exchange::run_exchange(connection, std::move(*request), start, std::move(destination), true,
                                               shared.options);
  if (ended) {
    // A response that runs to the close ends with the stream.
    (void)co_await client.shutdown_write();
    ++shared.streams_done;
  } else if (ended.error().is_client_disconnect()) {
    VANTREL_LOG_WARN(engine_log(), "[{}][STREAM-{}] 响应写回已取消，按正常收敛 | error={}", connection_id, number,
                     ended.error().to_string());
  } else {
    VANTREL_LOG_ERROR(engine_log(), "[{}][STREAM-{}] ✗ 处理失败 | error={}", connection_id, number,
                      ended.error().to_string());
  }
  client.close();
  shared.completed = core::CompletedSessions(shared.completed.size() + connection.completed_sessions.size());
}

}  // namespace

Awaitable<utils::Result<core::CompletedSessions>> serve_client(core::ProxyContext& context, http1::MitmTunnel tunnel,
                                                               bool* exchanged) {
  const std::string& connection_id = context.connection.connection_id;
  VANTREL_LOG_INFO(engine_log(), "[H2] ▶ 开始处理 (rule-first) | domain={}", tunnel.tunnel_host);
  const auto executor = co_await asio::this_coro::executor;
  // A client with no stream open for as long as a request loop waits for
  // its next head is let go.
  H2Limits limits;
  limits.idle_timeout = tunnel.head_limit;
  std::shared_ptr<H2Session> session = H2Session::server(std::move(tunnel.client), limits);
  auto shaken = co_await session->handshake();
  if (!shaken) {
    co_return utils::fail(ProxyError::http2_frame_error(
        fmt::format("Client HTTP/2 handshake failed: {}", shaken.error().description())));
  }

  // The client's preface came: a client, not a silent socket.
  core::mark_engaged(context.connection);
  DestinationPool pool(executor, connection_id);
  ClientConnection shared{.context = context,
                          .hooks = StreamHooks(*context.hooks.hooks),
                          .body_dir = context.hooks.body_cache_dir ? *context.hooks.body_cache_dir
                                                                   : std::filesystem::path(),
                          .facts = http1::take_tunnel_facts(tunnel),
                          .default_port = tunnel.default_port,
                          .body_idle_limit = tunnel.head_limit,
                          .options = exchange::ExchangeOptions::http2_stream(),
                          .completed = {},
                          .streams_done = 0,
                          .exchanged = false};

  shared.facts.protocol = "HTTP/2";
  shared.facts.converted = "HTTP/2->HTTP/1.1 (converted)";
  shared.facts.shared = &pool;

  // The connection's own task drives its I/O while this one accepts streams.
  TaskCount driver(executor);
  TaskCount tasks(executor);
  driver.started();
  auto drive = [](std::shared_ptr<H2Session> driven, TaskCount& count, const std::string& id) -> Awaitable<void> {
    auto ran = co_await driven->run();
    if (!ran) VANTREL_LOG_DEBUG(engine_log(), "[{}][H2] 连接结束 | error={}", id, ran.error().to_string());
    count.ended();
  };
  asio::co_spawn(executor, drive(session, driver, connection_id), asio::detached);

  std::uint32_t stream_count = 0;
  std::uint64_t refused_streams = 0;
  for (;;) {
    // A stream's task outlives the stream itself (its record is still being
    // stored when the client has its answer): no more of them run than the
    // client may open streams, or a client faster than the storage would
    // pile them up without bound.
    co_await tasks.fewer_than(limits.max_concurrent_streams);
    auto next = co_await session->accept();
    if (!next && client_went_away(next.error())) {
      VANTREL_LOG_DEBUG(engine_log(), "[{}][H2] ✗ 接受流失败 | error={}", connection_id, next.error().to_string());
      break;
    }
    if (!next) {
      VANTREL_LOG_ERROR(engine_log(), "[{}][H2] ✗ 接受流失败 | error={}", connection_id, next.error().to_string());
      break;
    }
    if (!*next) {
      VANTREL_LOG_DEBUG(engine_log(), "[{}][H2] 无更多流，关闭连接", connection_id);
      break;
    }
    // The connection's own descriptors carry its first stream; each one
    // beside it takes its own, and may never take the half of the budget
    // that stays for new clients. Past that the stream is refused unprocessed:
    // the client may send it again.
    utils::DescriptorLease descriptors;
    if (tasks.running() > 0 && context.connection.descriptors) {
      const std::shared_ptr<utils::DescriptorBudget>& budget = context.connection.descriptors;
      if (!budget->try_take(kStreamDescriptors, budget->total() / 2)) {
        // Told once for the connection: a client sends a refused stream again
        // at once, and a line for each would be tens of thousands a second.
        if (refused_streams++ == 0) {
          VANTREL_LOG_WARN(engine_log(), "[{}][H2] 文件描述符预算已满，拒绝新流 | open_streams={} budget={}",
                           connection_id, tasks.running(), budget->total());
        }
        (*next)->reset(kRefusedStream);
        continue;
      }
      descriptors = utils::DescriptorLease(budget, kStreamDescriptors);
    }
    ++stream_count;
    tasks.started();
    auto run_stream = [](ClientConnection& on, std::shared_ptr<H2Stream> stream, std::uint32_t number,
                         TaskCount& count, utils::DescriptorLease held) -> Awaitable<void> {
      co_await serve_stream(on, std::move(stream), number);
      count.ended();
      (void)held;
    };
    asio::co_spawn(executor, run_stream(shared, std::move(*next), stream_count, tasks, std::move(descriptors)),
                   asio::detached);
  }

  // Streams still running finish on the connection; then it closes.
  co_await tasks.drained();
  session->close();
  co_await driver.drained();
  co_await pool.close();
  if (exchanged != nullptr && shared.exchanged) *exchanged = true;
  if (refused_streams > 1) {
    VANTREL_LOG_WARN(engine_log(), "[{}][H2] 文件描述符预算已满，共拒绝 {} 个新流", connection_id, refused_streams);
  }
  VANTREL_LOG_INFO(engine_log(), "[{}][H2] ✓ 完成 (rule-first) | streams={}", connection_id, shared.streams_done);
  co_return std::move(shared.completed);
}

}  // namespace vantrel::protocols::http2
