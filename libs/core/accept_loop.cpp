#include "core/accept_loop.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/proxy_context.hpp"
#include "core/runtime_settings.hpp"
#include "core/settings_source.hpp"
#include "core/status_page.hpp"
#include "platform/process_lookup.hpp"
#include "rules/bypass.hpp"
#include "utils/descriptor_budget.hpp"
#include "utils/io_error.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace vantrel::core {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

const std::shared_ptr<spdlog::logger>& loop_log() {
  static const auto log = utils::log::logger("vantrel_core::proxy_manager");
  return log;
}

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// After an accept error of the listener itself (out of descriptors or memory
// above all) accepting again at once would only spin and flood the log, as
// nothing changes until some connection ends: the loop waits, 100 ms doubling
// up to 1 s, and starts again from 100 ms after a success.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kLongestBackoff{1000};

// Errors of one pending connection (reset before we took it), which Linux hands
// to accept(): the next connection is unaffected, so accepting goes on at once.
bool is_connection_error(const error_code& ec) noexcept {
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case EAGAIN:
    case EINTR:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// What the loop and its shutdown watcher share; both run on `strand`, so the
// acceptor and the timer are never touched from two threads at once.
struct LoopState {
  LoopState(tcp::acceptor listener, asio::strand<asio::any_io_executor> s)
      : strand(std::move(s)), acceptor(std::move(listener)), backoff(strand), room_wait(strand) {}

  // Ends the loop: a pending accept or back-off completes at once.
  void close() noexcept {
    closing = true;
    error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
    room_wait.cancel();
  }

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  // Ended early by the writer's wake when it has room again.
  asio::steady_timer room_wait;
  // Cancels the watcher when the loop ends some other way; lives here because
  // the watcher's cancellation state points into it while the watcher runs.
  asio::cancellation_signal stop_watcher;
  bool closing = false;
  // The descriptors of the connections accepted and not yet ended, and of
  // the HTTP/2 streams they run beside their first; set when the loop starts.
  std::shared_ptr<utils::DescriptorBudget> descriptors;
  // Whether the last accepted connection was refused for the limit.
  bool refusing = false;
  // The connections that have not finished a request head yet, by age.
  std::shared_ptr<utils::Admissions> admissions = utils::Admissions::make();
};

// A client connection's own descriptor and its first destination's.
constexpr std::size_t kConnectionDescriptors = 2;

std::size_t limit_from_rlimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return connection_limit_for(1 << 20);
  return connection_limit_for(limit.rlim_cur);
}

// Awaits the receive: a signal, a closed channel, lag and cancellation all end
// the loop.
asio::awaitable<void> watch_shutdown(std::shared_ptr<LoopState> state, ShutdownReceiver shutdown) {
  try {
    auto received = co_await shutdown.recv();
    (void)received;
  } catch (const boost::system::system_error&) {
    // The watcher's cancellation: the loop ends as on a signal.
  }
  if (state->closing) co_return;
  VANTREL_LOG_INFO(loop_log(), "[SHUTDOWN] 接受循环收到关闭信号");
  state->close();
}

// Whether the peeked first bytes of a local client ask for the status page.
// Waits at most kStatusPagePeekTimeLimit; any failure means no. The peek
// consumes nothing, and the stream remembers an end it saw, so the engine
// later reads the connection from its first byte (or its end) all the same.
asio::awaitable<bool> wants_status_page(utils::EngineStream& stream, std::uint16_t local_port) {
  std::array<std::uint8_t, kStatusPagePeekSize> peeked{};
  // Most clients send at once: bytes already waiting are read without the
  // timed wait. The socket is non-blocking, so this never stops the thread.
  std::optional<utils::Result<std::size_t>> outcome = stream.try_peek(peeked);
  if (!outcome) {
    stream.expires_after(kStatusPagePeekTimeLimit);
    outcome = co_await stream.peek(peeked);
    stream.expires_never();
  }
  if (!*outcome || **outcome == 0) co_return false;
  const std::size_t n = **outcome;
  co_return request_targets_proxy_itself(std::span<const std::uint8_t>(peeked.data(), n), local_port);
}

// Errors are ignored: the connection is closed either way.
asio::awaitable<void> send_status_page(utils::EngineStream& stream) {
  auto written = co_await stream.write_all(STATUS_PAGE);
  if (written) {
    auto shut = co_await stream.shutdown_write();
    (void)shut;
  }
  stream.close();
}

// The settings as they are now, for one connection.
struct ConnectionSnapshot {
  RoutingContext routing;
  bool enable_mitm = false;
};

// While paused no lock of the manager is taken: the fixed defaults apply. A
// service left out (tests) counts as its default.
asio::awaitable<ConnectionSnapshot> take_snapshot(const AcceptLoopServices& services) {
  ConnectionSnapshot snap;
  RoutingContext& routing = snap.routing;
  if (services.paused && services.paused->load(std::memory_order_acquire)) {
    routing.bypass_mode = rules::BypassState::make(rules::BypassMode{rules::BypassMode::Whitelist{}});
    routing.downstream_mode = rules::BypassState::make(rules::BypassMode{rules::BypassMode::Whitelist{}});
    routing.request_body_threshold_bytes = kPausedBodyThresholdBytes;
    routing.response_body_threshold_bytes = kPausedBodyThresholdBytes;
    routing.capture_full_body_enabled = false;
    snap.enable_mitm = false;
    co_return snap;
  }
  routing.bypass_mode = services.bypass_mode ? rules::BypassState::make(rules::bypass_mode_snapshot(*services.bypass_mode))
                                             : rules::BypassState::make();
  routing.downstream_mode = services.downstream_mode
                                ? rules::BypassState::make(rules::bypass_mode_snapshot(*services.downstream_mode))
                                : rules::BypassState::make();
  if (services.downstream_proxy) {
    // The pair behind the handle is immutable, so sharing it is the copy.
    auto guard = co_await services.downstream_proxy->lock.read();
    routing.downstream_proxy = services.downstream_proxy->proxy;
  }
  if (services.config) {
    auto guard = co_await services.config->lock.read();
    const ProxyConfig& config = services.config->value;
    snap.enable_mitm = config.enable_mitm;
    routing.request_body_threshold_bytes = config.request_body_threshold_bytes;
    routing.response_body_threshold_bytes = config.response_body_threshold_bytes;
    routing.capture_full_body_enabled = config.capture_full_body_enabled;
    if (config.body_size_limit > 0) routing.body_size_limit = config.body_size_limit;
  }
  co_return snap;
}

// The document's settings for a connection starting now. Without a settings
// source (tests) the process-wide ones, reloaded when the file changed.
asio::awaitable<SharedDocumentSettings> document_settings(const AcceptLoopServices& services) {
  if (services.shared && services.shared->settings) co_return co_await services.shared->settings->current();
  auto settings = std::make_shared<DocumentSettings>();
  settings->dns_configs = co_await refresh_dns_configs();
  settings->rate_limits = get_global_rate_limits();
  co_return settings;
}

// One accepted connection, from the status-page check to the end of its
// handler. Nothing escapes it: the loop never learns how a connection went.
asio::awaitable<void> serve_accepted(utils::DescriptorLease slot, tcp::socket socket, std::uint16_t local_port,
                                     std::shared_ptr<const AcceptLoopServices> services,
                                     std::shared_ptr<utils::AdmissionTicket> admission,
                                     std::shared_ptr<utils::DescriptorBudget> descriptors) {
  (void)slot;  // held, not used: the descriptors go back when the connection ends
  SocketAddr client_addr;
  try {
    error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    // Gone before we looked: there is nobody to serve.
    if (ec) {
      admission->socket_closing();
      co_return;
    }
    client_addr = to_socket_addr(remote);
    VANTREL_LOG_DEBUG(loop_log(), "[ACCEPT] 新连接 | addr={}", client_addr.to_string());

    const bool local_client = platform::is_loopback_client(remote.address());
    utils::BoxedStream stream = utils::make_tcp_stream(std::move(socket));
    stream->plain_tcp()->hold_admission(admission);
    std::optional<ClientConnections::Hold> registered;
    if (services->clients) {
      registered.emplace(services->clients->add(*stream->plain_tcp(), co_await asio::this_coro::executor));
    }
    if (status_page_check_applies(remote.address(), local_port)) {
      const bool status_page = co_await wants_status_page(*stream, local_port);
      if (status_page) {
        VANTREL_LOG_INFO(loop_log(), "[ACCEPT] 检测到请求代理自身，返回状态页 | addr={}", client_addr.to_string());
        co_await send_status_page(*stream);
        co_return;
      }
    }

    ConnectionSnapshot snap = co_await take_snapshot(*services);
    // A hand edit of the document applies from the next connection on.
    SharedDocumentSettings document = co_await document_settings(*services);
    snap.routing.dns_configs = document->dns_configs;
    snap.routing.rate_limits = document->rate_limits;
    snap.routing.forward_engine = services->forward_engine;
    snap.routing.local_destinations_allowed = local_client;
    if (services->shared) snap.routing.resolver = services->shared->resolver;

    ConnectionContext connection;
    connection.stream = std::move(stream);
    connection.client_addr = client_addr;
    connection.cert_manager = services->cert_manager;
    connection.enable_mitm = snap.enable_mitm;
    connection.admission = std::move(admission);
    connection.descriptors = std::move(descriptors);
    HooksContext hooks{services->session_hooks, services->metrics, services->body_cache_dir,
                       services->shared ? services->shared->protocol_stack : nullptr};
    co_await run_connection_task(std::move(connection), std::move(snap.routing), client_addr, std::move(hooks));
  } catch (const std::exception& e) {
    VANTREL_LOG_ERROR(loop_log(), "[CONN-ERR] 连接处理失败 | addr={} | error={}", client_addr.to_string(), e.what());
  } catch (...) {
    VANTREL_LOG_ERROR(loop_log(), "[CONN-ERR] 连接处理失败 | addr={} | error={}", client_addr.to_string(),
                      "connection task failed");
  }
}

// A wake from the writer lost to a race is not waited for longer than this:
// the room is asked for again.
constexpr std::chrono::milliseconds kRoomRecheck{1000};

// Back once the writer could take a new connection's row, or the loop closes;
// called when it had no room. The wake runs on the writer's thread and only
// posts to the strand.
asio::awaitable<void> wait_for_writer_room(std::shared_ptr<LoopState> state, StorageWriter& writer) {
  VANTREL_LOG_WARN(loop_log(), "[ACCEPT] the recorder's writer is full, new connections wait until it has room");
  while (!state->closing) {
    WriterWake room = [weak = std::weak_ptr<LoopState>(state)] {
      if (auto s = weak.lock()) asio::post(s->strand, [s] { s->room_wait.cancel(); });
    };
    if (writer.watch_room(room)) break;
    // The wake's cancel is posted to this strand, so it cannot run before the wait starts.
    state->room_wait.expires_after(kRoomRecheck);
    auto [ignored] = co_await state->room_wait.async_wait(kAsTuple);
    (void)ignored;
  }
  if (!state->closing) VANTREL_LOG_INFO(loop_log(), "[ACCEPT] the recorder's writer has room again, accepting");
}

// Accepts until the watcher closes the acceptor; runs on the state's strand.
asio::awaitable<void> run_accepts(std::shared_ptr<LoopState> state,
                                  std::shared_ptr<const AcceptLoopServices> services) {
  error_code port_error;
  const std::uint16_t local_port = state->acceptor.local_endpoint(port_error).port();
  const std::uint16_t check_port = port_error ? 0 : local_port;
  // Connections run beside the loop. On the program's runtime each is pinned
  // to one io thread, the threads taken in turn: its steps follow one another
  // without locking, and what it starts (deadlines, blocking jobs) completes
  // back on the thread that runs it, with no other thread woken. On any other
  // executor (tests) a strand of its own gives it the same order.
  utils::Runtime* const runtime = utils::Runtime::current();
  std::chrono::milliseconds backoff{0};
  const std::size_t max_connections = services->max_connections ? services->max_connections : limit_from_rlimit();
  state->descriptors = std::make_shared<utils::DescriptorBudget>(max_connections * kConnectionDescriptors);

  while (!state->closing) {
    // A writer with room is asked without a wake: no allocation for it.
    if (WriterWake none; services->writer && !services->writer->watch_room(none)) {
      co_await wait_for_writer_room(state, *services->writer);
      if (state->closing) break;
    }
    const asio::any_io_executor executor =
        runtime != nullptr ? asio::any_io_executor(runtime->next_executor()) : state->acceptor.get_executor();
    auto [ec, socket] = co_await state->acceptor.async_accept(executor, kAsTuple);
    if (!ec) {
      backoff = std::chrono::milliseconds{0};
      // At the cap the oldest connection still short of its first request
      // head goes, rather than the newcomer: otherwise silent or trickling
      // clients could hold every place until their head deadline.
      bool full = !state->descriptors->try_take(kConnectionDescriptors);
      if (full && state->admissions->let_oldest_waiting_go()) {
        // Its descriptors come back as soon as it has ended.
        state->descriptors->take(kConnectionDescriptors);
        full = false;
      }
      if (full) {
        if (!state->refusing) {
          VANTREL_LOG_WARN(loop_log(), "[ACCEPT] {} connections open, refusing new ones until some close",
                           max_connections);
        }
        state->refusing = true;
        error_code ignored;
        socket.close(ignored);
        continue;
      }
      state->refusing = false;
      const asio::any_io_executor connection =
          runtime != nullptr ? executor : asio::any_io_executor(asio::make_strand(executor));
      auto admission = state->admissions->enter(socket.native_handle());
      utils::spawn(connection,
                   serve_accepted(utils::DescriptorLease(state->descriptors, kConnectionDescriptors), std::move(socket),
                                  check_port, services, std::move(admission), state->descriptors));
      continue;
    }
    // Closed by the watcher, or the loop itself is being cancelled.
    if (state->closing || ec == asio::error::operation_aborted) break;
    VANTREL_LOG_ERROR(loop_log(), "[ACCEPT-ERR] 接受连接失败 | error={}", utils::io_error_text(ec));
    if (is_connection_error(ec)) continue;
    backoff = backoff.count() == 0 ? kFirstBackoff : std::min(backoff * 2, kLongestBackoff);
    state->backoff.expires_after(services->backoff_wait ? services->backoff_wait(backoff) : backoff);
    auto [wait_error] = co_await state->backoff.async_wait(kAsTuple);
    (void)wait_error;
  }
}

// Runs on the strand, where the watcher may still touch the acceptor.
asio::awaitable<void> close_listener(std::shared_ptr<LoopState> state) {
  if (!state->closing) {
    state->close();
    state->stop_watcher.emit(asio::cancellation_type::terminal);
  }
  co_return;
}

}  // namespace

std::size_t connection_limit_for(std::uint64_t limit) {
  // Two descriptors a connection (client and destination). Half the limit, at
  // most 512, stays for everything else: the interface server's connections
  // (256 at most), the database, the log, the threads' own.
  const std::uint64_t reserve = std::min<std::uint64_t>(512, limit / 2);
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, (limit - reserve) / 2));
}

utils::Awaitable<void> accept_loop(tcp::acceptor listener, ShutdownReceiver shutdown, AcceptLoopServices services) {
  auto strand = asio::make_strand(listener.get_executor());
  auto state = std::make_shared<LoopState>(std::move(listener), strand);
  auto shared = std::make_shared<const AcceptLoopServices>(std::move(services));

  asio::co_spawn(strand, watch_shutdown(state, std::move(shutdown)),
                 asio::bind_cancellation_slot(state->stop_watcher.slot(), [](const std::exception_ptr&) {}));
  try {
    co_await asio::co_spawn(strand, run_accepts(state, shared), asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    // The caller's cancellation: the listener still closes below.
  } catch (const std::exception& e) {
    VANTREL_LOG_ERROR(loop_log(), "[SHUTDOWN] 接受循环异常结束 | error={}", e.what());
  }
  VANTREL_LOG_INFO(loop_log(), "[SHUTDOWN] 接受循环已终止");
  // Not awaited: a cancelled caller could not await it, and the listener must close all the same.
  asio::co_spawn(strand, close_listener(std::move(state)), asio::detached);
}

}  // namespace vantrel::core
