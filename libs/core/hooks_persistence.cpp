#include "core/hooks_persistence.hpp"

#include <boost/asio/thread_pool.hpp>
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
#include "utils/runtime.hpp"
#include "utils/text.hpp"
#include "utils/timeout.hpp"

namespace vantrel::core {

PersistenceHook with_event_sender(PersistenceHook hook, SessionEventSender sender) {
  hook.event_sender = std::move(sender);
  return hook;
}

void broadcast_event(const PersistenceHook& hook, SessionEvent event) {
  if (!hook.event_sender) return;
  (void)hook.event_sender->send(std::make_shared<const SessionEvent>(std::move(event)));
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

// The session's own text unless it is blank, else the reported one unless that
// is blank too.
std::string own_or_reported(const std::optional<std::string>& own, const std::string* reported) {
  if (own && utils::non_blank(*own)) return *own;
  if (reported != nullptr && utils::non_blank(*reported)) return *reported;
  return {};
}

struct HostPort {
  std::optional<std::string> host;
  std::optional<std::string> port;
};

// Cut at the last colon, nothing trimmed or checked: "[::1]:8080" gives "[::1]"
// and "8080"; a text without a colon is all host.
HostPort split_host_port(const std::optional<std::string>& addr) {
  if (!addr) return {};
  const auto colon = addr->rfind(':');
  if (colon == std::string::npos) return {*addr, std::nullopt};
  return {addr->substr(0, colon), addr->substr(colon + 1)};
}

// "ip:port" with an IPv6 literal in brackets, so that "::1" and "5000" read back
// as a socket address.
std::string join_host_port(std::string_view ip, std::string_view port) {
  const bool bracket = ip.find(':') != std::string_view::npos && !ip.starts_with('[');
  std::string out;
  out.reserve(ip.size() + port.size() + 3);
  if (bracket) out.push_back('[');
  out += ip;
  if (bracket) out.push_back(']');
  out.push_back(':');
  out += port;
  return out;
}

std::int64_t signed_ms(std::uint64_t ms) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The limit as the time-out line names it: "5s", or "50ms" for a test's limit.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// What the blocking job came back with; the error side says why the job itself
// ended abnormally.
using JobOutcome = std::expected<utils::Result<void>, std::string>;

// Runs `job` on the blocking pool of the caller's runtime and waits at most
// `limit` for it; none when the limit passed first. The job owns everything it
// touches and reports through a one-shot channel, so a caller that stopped
// waiting leaves nothing behind that the job could reach. (Racing the pool
// call itself against the timer would not do: a job on the pool cannot be
// interrupted, and the race waits for the loser to finish.)
//
// The jobs run on threads of their own rather than on the runtime's blocking
// pool: the storage commits every write queued at the same moment as one
// transaction, so the more writers can wait at once, the fewer commits each
// row costs; and the file work of the blocking pool neither waits behind them
// nor starves them.
asio::thread_pool& database_writers() {
  static constexpr std::size_t kWriters = 64;
  // Never destroyed: a write that outlived its caller's limit may still run at exit.
  static auto* pool = new asio::thread_pool(kWriters);
  return *pool;
}

template <class Job>
utils::Awaitable<std::optional<JobOutcome>> run_bounded(Job job, std::chrono::milliseconds limit) {
  if (utils::Runtime::current() == nullptr) throw std::logic_error("persistence write started outside a runtime thread");
  auto [tx, rx] = utils::oneshot::channel<JobOutcome>();
  asio::post(database_writers(), [tx = std::move(tx), job = std::move(job)]() mutable {
    JobOutcome outcome;
    try {
      outcome = job();
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    } catch (...) {
      outcome = std::unexpected(std::string("unknown exception"));
    }
    (void)tx.send(std::move(outcome));
  });
  auto answered = co_await utils::with_timeout(rx.recv(), limit);
  if (!answered) co_return std::nullopt;
  // The pool dropped the job without running it (it is shutting down).
  if (!*answered) co_return JobOutcome(std::unexpected(std::string("job dropped before it finished")));
  co_return std::move(**answered);
}

// The session write with its one retry after recreating a missing connection row.
struct SessionWriteJob {
  SessionRecord record;
  Connection fallback;
  SharedSessionStorage sessions;
  SharedConnectionStorage connections;

  utils::Result<void> operator()() const {
    auto saved = sessions->save_session(record);
    if (saved || !is_foreign_key_failure(saved.error())) return saved;
    VANTREL_LOG_WARN(log(), "Session {} hit missing connection FK, recreating connection {} and retrying", record.id,
                     fallback.id);
    if (auto recreated = connections->save_connection(fallback); !recreated) return recreated;
    // The job owns the record, so the retry writes the very same one.
    return sessions->save_session(record);
  }
};

struct ConnectionWriteJob {
  Connection connection;
  SharedConnectionStorage connections;

  utils::Result<void> operator()() const { return connections->save_connection(connection); }
};

}  // namespace

utils::Result<SessionRecord> session_record_from_data(const SessionData& s) {
  if (!s.timing_collector) return utils::fail(utils::ProxyError::internal(std::string(kMissingTimingCollector)));
  const RequestInfo* request = s.request ? &*s.request : nullptr;
  const ResponseInfo* response = s.response ? &*s.response : nullptr;

  SessionRecord r;
  r.id = s.session_id;
  r.connection_id = s.connection_id;
  r.protocol = s.protocol;
  r.method = own_or_reported(s.method, request != nullptr ? &request->method : nullptr);
  r.url = own_or_reported(s.url, request != nullptr ? &request->url : nullptr);
  r.domain = s.domain;
  r.status_code = s.status_code ? *s.status_code : response != nullptr ? response->status_code : 0;
  r.status_message = s.status_message;
  r.timing = s.timing_collector->to_timing();
  r.error = s.error;
  r.state = SessionState::Completed;
  r.error_msg = s.error_msg;
  r.response_cancelled = s.response_cancelled;
  if (s.request_headers) r.request_headers = *s.request_headers;
  if (request != nullptr) {
    r.request_body = resolve_body_storage(request->body, request->body_storage);
    r.request_body_truncated = request->body_truncated;
    r.request_body_size = request->body_size;
  }
  if (s.response_headers) r.response_headers = *s.response_headers;
  if (response != nullptr) {
    r.response_body = resolve_body_storage(response->body, response->body_storage);
    r.response_body_truncated = response->body_truncated;
    r.response_body_size = response->body_size;
    if (response->ssl) {
      r.response_ssl_reason = owned(as_str(response->ssl->reason));
      r.response_ssl_client_scope = owned(as_str(response->ssl->client_scope));
    }
    r.resource_type = response->body_type;
  }
  if (s.set_cookies) r.response_set_cookies = *s.set_cookies;
  r.created_at = s.created_at;
  r.completed_at = s.completed_at;
  r.client_ip = s.client_ip;
  r.client_port = s.client_port;
  auto server = split_host_port(s.server_addr);
  r.server_ip = std::move(server.host);
  r.server_port = std::move(server.port);
  auto downstream = split_host_port(s.downstream_proxy_addr);
  r.downstream_proxy_ip = std::move(downstream.host);
  r.downstream_proxy_port = std::move(downstream.port);
  if (s.proxy) r.proxy_protocol = s.proxy->proxy_type;
  r.process_id = s.process_id;
  r.process_name = s.process_name;
  r.process_icon_path = s.process_icon_path;
  r.user_agent = s.user_agent;
  if (s.dns) r.dns_source = std::string(as_str(s.dns->source));
  r.tls_info = s.tls;
  r.matched_rules = s.matched_rules;
  r.parent_session_id = s.parent_session_id;
  r.stream_id = s.stream_id;
  return r;
}

Connection connection_from_session_data(const SessionData& s) {
  Connection c;
  c.id = s.connection_id;
  c.protocol = s.protocol;
  c.client_addr = s.client_ip && s.client_port ? socket_addr_or_unspecified(join_host_port(*s.client_ip, *s.client_port))
                                               : unspecified_addr();
  if (s.server_addr) {
    if (auto server = parse_socket_addr(*s.server_addr)) c.server_addr = std::move(*server);
  }
  // Milliseconds, as every Connection holds them; the repository stores its own unit.
  c.created_at = signed_ms(s.created_at);
  if (s.completed_at) c.closed_at = signed_ms(*s.completed_at);
  c.state = s.completed_at ? ConnectionState::Completed : ConnectionState::Active;
  if (s.process_id && s.process_name) {
    ProcessInfo process;
    process.pid = utils::parse_int<std::uint32_t>(*s.process_id).value_or(0);
    process.name = *s.process_name;
    process.icon_path = s.process_icon_path;
    c.client_process_info = std::move(process);
  }
  return c;
}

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

bool is_foreign_key_failure(const utils::ProxyError& error) {
  return error.kind() == utils::ProxyError::Kind::DatabaseError &&
         error.text().find("FOREIGN KEY constraint failed") != std::string::npos;
}

utils::Awaitable<bool> persist_session(const PersistenceHook& hook, const SessionData& session) {
  return persist_session(hook, session, std::chrono::duration_cast<std::chrono::milliseconds>(kPersistWaitLimit));
}

utils::Awaitable<bool> persist_session(const PersistenceHook& hook, const SessionData& session,
                                       std::chrono::milliseconds limit) {
  if (!hook.enabled) co_return false;
  auto record = session_record_from_data(session);
  if (!record) {
    VANTREL_LOG_ERROR(log(), "{}", record.error().text());
    co_return false;
  }
  // No store to write to (a proxy built without storage).
  if (!hook.session_storage || !hook.connection_storage) co_return false;
  std::string id = session.session_id;
  SessionWriteJob job{std::move(*record), connection_from_session_data(session), hook.session_storage,
                      hook.connection_storage};
  auto outcome = co_await run_bounded(std::move(job), limit);
  if (!outcome) {
    VANTREL_LOG_WARN(log(), "Persist session {} timed out after {}", id, limit_text(limit));
    co_return false;
  }
  if (!*outcome) {
    VANTREL_LOG_ERROR(log(), "Persist session {} join error: {}", id, outcome->error());
    co_return false;
  }
  if (!**outcome) {
    VANTREL_LOG_ERROR(log(), "Failed to persist session {}: {}", id, (*outcome)->error());
    co_return false;
  }
  co_return true;
}

utils::Awaitable<bool> persist_connection(const PersistenceHook& hook, const hooks::ConnectionData& connection) {
  return persist_connection(hook, connection,
                            std::chrono::duration_cast<std::chrono::milliseconds>(kPersistWaitLimit));
}

utils::Awaitable<bool> persist_connection(const PersistenceHook& hook, const hooks::ConnectionData& connection,
                                          std::chrono::milliseconds limit) {
  if (!hook.connection_storage) co_return false;
  std::string id = connection.id;
  ConnectionWriteJob job{connection_from_data(connection), hook.connection_storage};
  auto outcome = co_await run_bounded(std::move(job), limit);
  if (!outcome) {
    VANTREL_LOG_WARN(log(), "Persist connection {} timed out after {}", id, limit_text(limit));
    co_return false;
  }
  if (!*outcome) {
    VANTREL_LOG_ERROR(log(), "Persist connection {} join error: {}", id, outcome->error());
    co_return false;
  }
  if (!**outcome) {
    VANTREL_LOG_ERROR(log(), "Failed to persist connection {}: {}", id, (*outcome)->error());
    co_return false;
  }
  co_return true;
}

}  // namespace vantrel::core
