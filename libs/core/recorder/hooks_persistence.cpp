#include "core/recorder/hooks_persistence.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "utils/log.hpp"
#include "utils/oneshot.hpp"
#include "utils/repeat_notice.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"
#include "utils/timeout.hpp"

namespace vantrel::core {

PersistenceHook with_event_sender(PersistenceHook hook, SessionEventSender sender) {
  hook.event_sender = std::move(sender);
  return hook;
}

void broadcast_event(const PersistenceHook& hook, SessionEvent event) {
  // Nobody subscribed: the send would drop it, so the shared copy is not made.
  if (!has_event_subscribers(hook)) return;
  (void)hook.event_sender->send(std::make_shared<const SessionEvent>(std::move(event)));
}

bool has_event_subscribers(const PersistenceHook& hook) noexcept {
  return hook.event_sender && hook.event_sender->has_receivers();
}

BodyStorage resolve_body_storage(std::optional<std::vector<std::uint8_t>> body,
                                 std::optional<std::string> body_storage) {
  if (body && !body->empty()) return body_storage::Memory{std::move(*body)};
  if (!body_storage) return body_storage::None{};
  static constexpr std::array<std::string_view, 4> kMarkers = {"streaming", "memory", "none", "file"};
  for (std::string_view marker : kMarkers) {
    if (*body_storage == marker) return body_storage::None{};
  }
  return body_storage::File{std::filesystem::path(std::move(*body_storage))};
}

// --- The persistence writer -------------------------------------------------

namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_core::layer::hooks::persistence");
  return logger;
}

constexpr std::string_view kMissingTimingCollector =
    "SessionData must have timing_collector - this is a programming error";

// Where an address that does not parse is stored; it always parses back.
SocketAddr unspecified_addr() { return SocketAddr{"0.0.0.0", 0}; }

SocketAddr socket_addr_or_unspecified(std::string_view text) {
  auto parsed = parse_socket_addr(text);
  return parsed ? std::move(*parsed) : unspecified_addr();
}

std::int64_t signed_ms(std::uint64_t ms) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

// The limit as the time-out line names it: "5s", or "50ms" for a test's limit.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// Queues through `queue`, the writer's call that takes the row or, with its
// queue full, keeps the wake it is given; the caller then waits as a suspended
// task until the writer has room. The first try passes no wake, so a queue
// with room costs no channel.
template <class Queue>
utils::Awaitable<void> queue_when_room(Queue queue) {
  WriterWake none;
  if (queue(none)) co_return;
  for (;;) {
    auto [tx, rx] = utils::oneshot::channel<bool>();
    WriterWake room = [tx = std::move(tx)]() mutable { (void)tx.send(true); };
    if (queue(room)) co_return;
    auto woken = co_await rx.recv();
    (void)woken;
  }
}

// The outcome of a write, sent from the writer's thread to the waiting task,
// which resumes on its own executor.
struct OutcomeChannel {
  WriteOutcome done;
  utils::oneshot::Receiver<utils::Result<void>> received;
};

OutcomeChannel outcome_channel() {
  auto [tx, rx] = utils::oneshot::channel<utils::Result<void>>();
  WriteOutcome done = [tx = std::move(tx)](utils::Result<void> r) mutable { (void)tx.send(std::move(r)); };
  return OutcomeChannel{std::move(done), std::move(rx)};
}

// What a blocking job came back with; the error side says why the job itself
// ended abnormally.
using JobOutcome = std::expected<utils::Result<void>, std::string>;

// Without a writer: `job` on the runtime's blocking pool, waited for at most
// `limit`; none when the limit passed first (the job still runs to its end).
template <class Job>
utils::Awaitable<std::optional<JobOutcome>> run_blocking_bounded(Job job, std::chrono::milliseconds limit) {
  utils::Runtime* runtime = utils::Runtime::current();
  if (runtime == nullptr) throw std::logic_error("persistence write started outside a runtime thread");
  auto [tx, rx] = utils::oneshot::channel<JobOutcome>();
  asio::post(runtime->blocking_pool(), [tx = std::move(tx), job = std::move(job)]() mutable {
    JobOutcome outcome;
    try {
      outcome = job();
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    }
    (void)tx.send(std::move(outcome));
  });
  auto answered = co_await utils::with_timeout(rx.recv(), limit);
  if (!answered) co_return std::nullopt;
  // The pool dropped the job without running it (it is shutting down).
  if (!*answered) co_return JobOutcome(std::unexpected(std::string("job dropped before it finished")));
  co_return std::move(**answered);
}

// Waits at most `limit` for the writer's outcome of a queued row.
utils::Awaitable<std::optional<JobOutcome>> await_outcome(utils::oneshot::Receiver<utils::Result<void>> received,
                                                          std::chrono::milliseconds limit) {
  auto answered = co_await utils::with_timeout(received.recv(), limit);
  if (!answered) co_return std::nullopt;
  if (!*answered) co_return JobOutcome(std::unexpected(std::string("write dropped before it finished")));
  co_return JobOutcome(std::move(**answered));
}

// Failed record writes, for the whole process: on a full disk every request
// would otherwise add an error line of its own.
utils::RepeatNotice& write_failures() {
  static utils::RepeatNotice notice;
  return notice;
}

// The error line of a failed write, when the notice lets it through now.
void failed_write(std::string_view kind, std::string_view id, const utils::ProxyError& error) {
  const std::string cause = error.to_string();
  const auto held = write_failures().failed(cause);
  if (!held) return;
  if (*held == 0) {
    VANTREL_LOG_ERROR(log(), "Failed to persist {} {}: {}", kind, id, cause);
  } else {
    VANTREL_LOG_ERROR(log(), "Failed to persist {} {}: {} ({} more writes failed since the last line)", kind,
                      id, cause, *held);
  }
}

void landed_write() {
  if (const auto held = write_failures().succeeded()) {
    VANTREL_LOG_INFO(log(), "Records are written again ({} more writes had failed since the last line)", *held);
  }
}

// The log line of one awaited write; true when it landed.
bool report(std::string_view kind, const std::string& id, const std::optional<JobOutcome>& outcome,
            std::chrono::milliseconds limit) {
  if (!outcome) {
    VANTREL_LOG_WARN(log(), "Persist {} {} timed out after {}", kind, id, limit_text(limit));
    return false;
  }
  if (!*outcome) {
    VANTREL_LOG_ERROR(log(), "Persist {} {} join error: {}", kind, id, outcome->error());
    return false;
  }
  if (!**outcome) {
    failed_write(kind, id, (*outcome)->error());
    return false;
  }
  landed_write();
  return true;
}

// The outcome of a row written behind its caller, logged on the writer's thread.
WriteOutcome log_failure(std::string_view kind, std::string id) {
  return [kind, id = std::move(id)](utils::Result<void> r) {
    if (r) {
      landed_write();
    } else {
      failed_write(kind, id, r.error());
    }
  };
}

// The same for a session's row: the outcome holds the snapshot (which the
// write holds until then anyway) for its id, so it fits in the outcome
// itself and costs no allocation.
WriteOutcome log_session_failure(std::shared_ptr<const SessionData> session) {
  return [session = std::move(session)](utils::Result<void> r) {
    if (r) {
      landed_write();
    } else {
      failed_write("session", session->session_id, r.error());
    }
  };
}

// Whether the session's row is to be written: not while the writer is off,
// not for a session without its timer (logged: every session the aggregator
// makes has one), not without a store to write to (a proxy built without one).
bool writable(const PersistenceHook& hook, const SessionData& session) {
  if (!hook.enabled) return false;
  if (!session.timing_collector) {
    VANTREL_LOG_ERROR(log(), "{}", utils::ProxyError::internal(std::string(kMissingTimingCollector)).text());
    return false;
  }
  return hook.writer || hook.session_storage;
}

utils::Awaitable<void> queue_session_row(StorageWriter& writer, std::shared_ptr<const SessionData>& session,
                                         WriteOutcome& done) {
  auto queue = [&writer, &session, &done](WriterWake& room) { return writer.queue_session(session, done, room); };
  co_await queue_when_room(std::move(queue));
}

utils::Awaitable<void> queue_placed_row(StorageWriter& writer, std::shared_ptr<const SessionData>& session,
                                        std::uint64_t placed, WriteOutcome& done) {
  auto queue = [&writer, &session, placed, &done](WriterWake& room) {
    return writer.queue_placed_session(session, placed, done, room);
  };
  co_await queue_when_room(std::move(queue));
}

utils::Awaitable<void> queue_connection_row(StorageWriter& writer, Connection& connection, WriteOutcome& done) {
  auto queue = [&writer, &connection, &done](WriterWake& room) {
    return writer.queue_connection(connection, done, room);
  };
  co_await queue_when_room(std::move(queue));
}

}  // namespace

Connection connection_from_data(const hooks::ConnectionData& data) {
  Connection c;
  c.id = data.id;
  c.client_addr = socket_addr_or_unspecified(data.client_addr);
  c.protocol = data.protocol;
  c.state = data.closed_at ? ConnectionState::Completed : ConnectionState::Active;
  c.created_at = signed_ms(data.created_at);
  if (data.closed_at) c.closed_at = signed_ms(*data.closed_at);
  c.client_process_info = data.client_process_info;
  // Kept so the history says why the connection ended.
  c.close_reason = data.close_reason;
  c.close_reason_message = data.close_reason_message;
  return c;
}

utils::Awaitable<bool> persist_session(const PersistenceHook& hook, std::shared_ptr<const SessionData> session) {
  return persist_session(hook, std::move(session),
                         std::chrono::duration_cast<std::chrono::milliseconds>(kPersistWaitLimit));
}

utils::Awaitable<bool> persist_session(const PersistenceHook& hook, std::shared_ptr<const SessionData> session,
                                       std::chrono::milliseconds limit) {
  if (!writable(hook, *session)) co_return false;
  std::string id = session->session_id;
  std::optional<JobOutcome> outcome;
  if (hook.writer) {
    OutcomeChannel channel = outcome_channel();
    co_await queue_session_row(*hook.writer, session, channel.done);
    outcome = co_await await_outcome(std::move(channel.received), limit);
  } else {
    // The job holds the snapshot: a write that outlives the limit still has it.
    auto job = [session = std::move(session), sessions = hook.session_storage]() {
      return sessions->save_session(*session);
    };
    outcome = co_await run_blocking_bounded(std::move(job), limit);
  }
  co_return report("session", id, outcome, limit);
}

utils::Awaitable<bool> persist_connection(const PersistenceHook& hook, const hooks::ConnectionData& connection) {
  return persist_connection(hook, connection,
                            std::chrono::duration_cast<std::chrono::milliseconds>(kPersistWaitLimit));
}

utils::Awaitable<bool> persist_connection(const PersistenceHook& hook, const hooks::ConnectionData& connection,
                                          std::chrono::milliseconds limit) {
  if (!hook.writer && !hook.connection_storage) co_return false;
  Connection row = connection_from_data(connection);
  std::optional<JobOutcome> outcome;
  if (hook.writer) {
    OutcomeChannel channel = outcome_channel();
    co_await queue_connection_row(*hook.writer, row, channel.done);
    outcome = co_await await_outcome(std::move(channel.received), limit);
  } else {
    auto job = [row = std::move(row), connections = hook.connection_storage]() {
      return connections->save_connection(row);
    };
    outcome = co_await run_blocking_bounded(std::move(job), limit);
  }
  co_return report("connection", connection.id, outcome, limit);
}

utils::Awaitable<bool> queue_session(const PersistenceHook& hook, std::shared_ptr<const SessionData> session) {
  if (!hook.writer) {
    const bool written = co_await persist_session(hook, std::move(session));
    co_return written;
  }
  if (!writable(hook, *session)) co_return false;
  WriteOutcome done = log_session_failure(session);
  co_await queue_session_row(*hook.writer, session, done);
  co_return true;
}

std::optional<std::uint64_t> place_session(const PersistenceHook& hook, const SessionData& session) {
  if (!hook.writer || !hook.enabled || !session.timing_collector) return std::nullopt;
  return hook.writer->place_session(session);
}

utils::Awaitable<bool> queue_placed_session(const PersistenceHook& hook, std::shared_ptr<const SessionData> session,
                                            std::uint64_t placed) {
  WriteOutcome done = log_session_failure(session);
  co_await queue_placed_row(*hook.writer, session, placed, done);
  co_return true;
}

void drop_placed(const PersistenceHook& hook, std::uint64_t placed) {
  if (hook.writer) hook.writer->drop_placed(placed);
}

utils::Awaitable<void> queue_connection(const PersistenceHook& hook, const hooks::ConnectionData& connection) {
  if (!hook.writer) {
    (void)co_await persist_connection(hook, connection);
    co_return;
  }
  Connection row = connection_from_data(connection);
  WriteOutcome done = log_failure("connection", connection.id);
  co_await queue_connection_row(*hook.writer, row, done);
}

utils::Awaitable<void> flush_writes(const PersistenceHook& hook) {
  if (!hook.writer) co_return;
  auto [tx, rx] = utils::oneshot::channel<bool>();
  hook.writer->queue_flush([tx = std::move(tx)]() mutable { (void)tx.send(true); });
  auto flushed = co_await rx.recv();
  (void)flushed;
}

}  // namespace vantrel::core
