#include "core/recorder/session_hooks.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/breakpoint/abort.hpp"
#include "core/recorder/aggregator.hpp"
#include "utils/async_mutex.hpp"
#include "utils/debug_format.hpp"
#include "utils/log.hpp"
#include "utils/loggable_url.hpp"
#include "utils/oneshot.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"
#include "utils/uuid.hpp"

// The rules-matched line shows every field of every rule.
namespace vantrel::utils::debug {
template <>
inline constexpr bool print_as_record<rules::MatchedRule> = true;
}  // namespace vantrel::utils::debug

namespace vantrel::core {

namespace hooks {

// What the accept still has to do once the client's process is known. The
// connection's hooks run one after another on its task, but streams of one
// connection may start sessions side by side: the first settles it, the
// others wait on the mutex and find it settled.
struct PendingAccept {
  PendingAccept(utils::oneshot::Receiver<std::optional<ProcessInfo>> found, ConnectionData accepted)
      : process(std::move(found)), record(std::move(accepted)) {}

  utils::AsyncMutex settling;
  bool settled = false;
  utils::oneshot::Receiver<std::optional<ProcessInfo>> process;
  // The record as accepted, without its process and sessions.
  ConnectionData record;
};

}  // namespace hooks

namespace {

using hooks::ConnectionData;
using metrics::TimingStage;
namespace ev = session_event;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_core::session_hooks");
  return logger;
}

using utils::non_blank;

RequestInfo& ensure_request(SessionData& s) {
  if (!s.request) s.request.emplace();
  return *s.request;
}

ResponseInfo& ensure_response(SessionData& s) {
  if (!s.response) s.response.emplace();
  return *s.response;
}

// A present value of the completion replaces the session's (blank included).
template <class T>
void replace_if_present(std::optional<T>& target, std::optional<T>& value) {
  if (value) target = std::move(*value);
}

// `Normal`, `Error("text")`: the close log's form of a reason.
std::string close_reason_debug(const CloseReason& reason) {
  if (const auto* e = std::get_if<close_reason::Error>(&reason)) {
    std::string out = "Error(";
    utils::append_debug_quoted(out, e->value);
    out.push_back(')');
    return out;
  }
  return close_reason_message(reason);
}

// `None` or `Some(addr)`: a socket address prints without quotes.
std::string optional_addr_debug(const std::optional<SocketAddr>& addr) {
  if (!addr) return "None";
  return "Some(" + addr->to_string() + ")";
}

std::optional<boost::asio::ip::tcp::endpoint> to_endpoint(const SocketAddr& addr) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(addr.ip, ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(ip, addr.port);
}

// The owner of the client's socket, looked up on the blocking pool and
// awaited later, so the scan of /proc runs while the first request head is
// read. Only a client on this machine can have one: none (nothing started)
// for a remote client, or without a lookup or the proxy's own end.
std::optional<utils::oneshot::Receiver<std::optional<ProcessInfo>>> start_client_process_lookup(
    const std::shared_ptr<platform::ProcessLookup>& lookup, const SocketAddr& client,
    const std::optional<SocketAddr>& local) {
  if (!lookup || !local) return std::nullopt;
  const auto client_end = to_endpoint(client);
  const auto local_end = to_endpoint(*local);
  if (!client_end || !local_end || !platform::is_loopback_client(client_end->address())) return std::nullopt;
  auto job = [lookup, c = *client_end, l = *local_end]() -> std::optional<ProcessInfo> {
    try {
      return lookup->lookup(c, l);
    } catch (const std::exception&) {
      // A process that vanished mid-read is no reason to lose the connection.
      return std::nullopt;
    }
  };
  auto [tx, rx] = utils::oneshot::channel<std::optional<ProcessInfo>>();
  utils::Runtime* runtime = utils::Runtime::current();
  if (runtime == nullptr) {
    (void)tx.send(job());
  } else {
    boost::asio::post(runtime->blocking_pool(),
                      [tx = std::move(tx), job = std::move(job)]() mutable { (void)tx.send(job()); });
  }
  return std::move(rx);
}

metrics::Timing timing_from_detail(const std::optional<metrics::StageTiming>& detail) {
  metrics::Timing t;
  if (!detail) return t;
  const auto& d = *detail;
  t.timestamp_accepted_ms = d.started_at_ms.value_or(0);
  // No separate stamp is kept for the forged certificate.
  t.timestamp_mitm_cert_ready_ms = d.started_at_ms.value_or(0);
  t.timestamp_upstream_connect_start_ms = d.tcp_started_at_ms.value_or(0);
  t.timestamp_upstream_connected_ms = d.tcp_completed_at_ms.value_or(0);
  t.timestamp_tls_handshake_start_ms = d.tls_started_at_ms.value_or(0);
  t.timestamp_tls_handshake_end_ms = d.tls_completed_at_ms.value_or(0);
  t.dns_ms = d.dns_ms.value_or(0);
  t.tcp_ms = d.tcp_ms.value_or(0);
  t.tls_ms = d.tls_ms.value_or(0);
  t.ttfb_ms = d.ttfb_ms.value_or(0);
  t.download_ms = d.download_ms.value_or(0);
  t.total_ms = d.total_ms.value_or(0);
  return t;
}

// The event carries exactly what storage receives: both come from the same
// snapshot. The request, the response and the other records point into it
// (so the event, which every subscriber's backlog holds, stays small); the
// texts and numbers are copied.
template <class Part>
ev::SharedPart<Part> share_part(const std::shared_ptr<const SessionData>& snapshot,
                                const std::optional<Part>& part) {
  if (!part) return nullptr;
  return ev::SharedPart<Part>(snapshot, &*part);
}

ev::SessionCompleted completed_event(const std::shared_ptr<const SessionData>& snapshot,
                                     std::uint64_t timestamp) {
  const SessionData& s = *snapshot;
  ev::SessionCompleted e;
  e.session_id = s.session_id;
  e.connection_id = s.connection_id;
  e.protocol = s.protocol;
  e.domain = s.domain;
  e.method = s.method.value_or(std::string());
  e.url = s.url.value_or(std::string());
  e.status_code = s.status_code.value_or(0);
  e.status_message = s.status_message;
  e.timing = timing_from_detail(s.timing_detail);
  e.timing_detail = share_part(snapshot, s.timing_detail);
  e.error = s.error;
  e.error_msg = s.error_msg;
  e.tls = share_part(snapshot, s.tls);
  e.proxy = share_part(snapshot, s.proxy);
  e.request = share_part(snapshot, s.request);
  e.response = share_part(snapshot, s.response);
  e.dns = share_part(snapshot, s.dns);
  e.timestamp = timestamp;
  e.server_addr = share_part(snapshot, s.server_addr);
  e.downstream_proxy_addr = share_part(snapshot, s.downstream_proxy_addr);
  e.user_agent = s.user_agent;
  e.client_ip = s.client_ip;
  // The event carries both as decimal texts.
  e.client_port = decimal_text(s.client_port);
  e.process_id = decimal_text(s.process_id);
  e.process_name = s.process_name;
  e.process_icon_path = s.process_icon_path;
  e.parent_session_id = s.parent_session_id;
  e.stream_id = s.stream_id;
  e.resource_type = s.resource_type;
  e.matched_rules = s.matched_rules;
  return e;
}

// A written tunnel session stays in the store until its connection closes,
// for the sessions that inherit from it (TLS, DNS, proxy, server), for a
// session that takes its id over, and for the close, which skips it. Its
// exchange itself is in the database now, so it leaves memory. Any other
// written session leaves the store altogether: nothing names it again, and a
// connection kept alive for hours would otherwise hold a record of every
// exchange it ever carried.
void drop_exchange(SessionData& s) {
  s.request.reset();
  s.response.reset();
  s.set_cookies.reset();
  std::vector<rules::MatchedRule>().swap(s.matched_rules);
}

void mark_written(SessionData& session) {
  session.persisted = true;
  drop_exchange(session);
}

// A session that never completed has only what its request and response
// reported of their bodies; the record is ours (it left the store), so the
// captured bytes move.
void settle_reported_bodies(SessionData& s) {
  if (s.completed_at) return;
  if (s.request) s.request_body = resolve_body_storage(std::move(s.request->body), s.request->body_storage);
  if (s.response) s.response_body = resolve_body_storage(std::move(s.response->body), s.response->body_storage);
}

// The body the engine handed over with its account is where it lies; an empty
// one in memory is none. Its label is what the live events show. Without an
// account of its own, what was reported stands (copied: the event still
// shows the reported bytes).
template <class Reported>
void settle_body(BodyStorage& body, std::optional<BodyStorage>& handed, Reported& reported) {
  if (handed) {
    reported.body_storage = body_storage_label(*handed);
    const auto* memory = std::get_if<body_storage::Memory>(&*handed);
    body = memory != nullptr && memory->bytes.empty() ? BodyStorage{} : std::move(*handed);
  } else {
    body = resolve_body_storage(reported.body, reported.body_storage);
  }
}

// What the store keeps of a session handed over to its snapshot: the facts a
// later hook reads, not the exchange nor the texts a later request reports
// afresh (URL, domain, user agent, status text, body class).
SessionData written_stub(const SessionData& s) {
  SessionData kept;
  kept.session_id = s.session_id;
  kept.connection_id = s.connection_id;
  kept.protocol = s.protocol;
  kept.method = s.method;
  kept.tls = s.tls;
  kept.dns = s.dns;
  kept.proxy = s.proxy;
  kept.error_msg = s.error_msg;
  kept.client_ip = s.client_ip;
  kept.client_port = s.client_port;
  kept.process_id = s.process_id;
  kept.process_name = s.process_name;
  kept.process_icon_path = s.process_icon_path;
  kept.server_addr = s.server_addr;
  kept.downstream_proxy_addr = s.downstream_proxy_addr;
  kept.parent_session_id = s.parent_session_id;
  kept.stream_id = s.stream_id;
  kept.created_at = s.created_at;
  kept.completed_at = s.completed_at;
  kept.status_code = s.status_code;
  kept.error = s.error;
  kept.response_cancelled = s.response_cancelled;
  kept.persisted = true;
  kept.bytes_sent = s.bytes_sent;
  kept.bytes_received = s.bytes_received;
  kept.timing_collector = s.timing_collector;
  kept.timing_detail = s.timing_detail;
  return kept;
}

// The finished session as one snapshot for the live event and the
// row: the builder moves into it whole and is left as a written stub, or,
// when it is not to be kept, as a bare one that leaves the store once its row
// is queued.
std::shared_ptr<SessionData> hand_over(SessionData& builder, bool keep) {
  auto snapshot = std::make_shared<SessionData>(std::move(builder));
  if (keep) {
    builder = written_stub(*snapshot);
  } else {
    builder = SessionData{};
    builder.persisted = true;
  }
  return snapshot;
}

// A handed-over session whose row did not land is whole again, so the close
// can still write it.
void take_back(SessionData& builder, const SessionData& snapshot) {
  builder = snapshot;
  builder.persisted = false;
}

}  // namespace

std::string new_session_id() { return utils::prefixed_uuid_v4("SES"); }
std::string new_connection_id() { return utils::prefixed_uuid_v4("CON"); }

void apply_completion(SessionData& s, SessionCompleteInfo c, std::uint64_t completed_at,
                      const CompletionTimes& times) {
  // Method and URL: the first non-blank of the completion's, the request
  // record's and the session's own.
  if (non_blank(c.method)) {
    s.method = std::move(*c.method);
  } else if (s.request && non_blank(s.request->method)) {
    s.method = s.request->method;
  }
  bool url_resolved = true;
  if (non_blank(c.url)) {
    s.url = std::move(*c.url);
  } else if (s.request && non_blank(s.request->url)) {
    s.url = s.request->url;
  } else {
    url_resolved = non_blank(s.url);
  }

  if (!non_blank(s.domain) && url_resolved) {
    const auto parsed = utils::Url::parse(*s.url);
    if (parsed && parsed->has_host()) s.domain = std::string(parsed->hostname());
  }

  // Abort detection looks at the values as they stood before this merge.
  const bool abort_by_header = s.response && breakpoint::has_response_breakpoint_abort_header(s.response->headers);
  const bool aborted = (c.error_msg && breakpoint::is_breakpoint_abort_marker(*c.error_msg)) ||
                       (s.error_msg && breakpoint::is_breakpoint_abort_marker(*s.error_msg)) || abort_by_header;

  if (c.status_code) {
    s.status_code = *c.status_code;
  } else if (s.response) {
    s.status_code = s.response->status_code;
  } else if (!s.status_code && aborted) {
    s.status_code = 499;
  }

  if (c.request_headers) ensure_request(s).headers = std::move(*c.request_headers);
  if (c.response_headers) ensure_response(s).headers = std::move(*c.response_headers);
  if (c.status_message) {
    ensure_response(s).status_message = *c.status_message;
    s.status_message = std::move(*c.status_message);
  }
  if (c.error) s.error = *c.error;
  if (c.error_msg) s.error_msg = std::move(*c.error_msg);
  if (c.response_cancelled) {
    s.response_cancelled = *c.response_cancelled;
    ensure_response(s).response_cancelled = *c.response_cancelled;
  }

  if (aborted) {
    s.error = true;
    if (abort_by_header) {
      if (!(s.error_msg && breakpoint::is_breakpoint_abort_marker(*s.error_msg))) {
        s.error_msg = breakpoint::breakpoint_abort_response_error();
      }
      s.response_cancelled = true;
      ensure_response(s).response_cancelled = true;
    }
  }

  if (s.method) {
    RequestInfo& request = ensure_request(s);
    if (!non_blank(request.method)) request.method = *s.method;
  }
  if (s.url) {
    RequestInfo& request = ensure_request(s);
    if (!non_blank(request.url)) request.url = *s.url;
  }
  if (s.status_code) ensure_response(s).status_code = *s.status_code;
  if (c.response_body_size) ensure_response(s).body_size = *c.response_body_size;
  if (c.response_ssl) ensure_response(s).ssl = std::move(*c.response_ssl);

  if (c.server_addr) s.server_addr = parse_host_addr(*c.server_addr);
  if (c.downstream_proxy_addr) s.downstream_proxy_addr = parse_host_addr(*c.downstream_proxy_addr);
  replace_if_present(s.user_agent, c.user_agent);
  replace_if_present(s.client_ip, c.client_ip);
  replace_if_present(s.client_port, c.client_port);
  replace_if_present(s.process_id, c.process_id);
  replace_if_present(s.process_name, c.process_name);

  s.completed_at = completed_at;
  // These three follow the completion, absence included.
  s.parent_session_id = std::move(c.parent_session_id);
  s.stream_id = c.stream_id;
  s.resource_type = std::move(c.resource_type);

  if (c.set_cookies) {
    ensure_response(s).set_cookies = *c.set_cookies;
    s.set_cookies = std::move(*c.set_cookies);
  }

  if (s.timing_collector) {
    metrics::TimingCollector& timer = *s.timing_collector;
    if (times.dns_ms != 0) timer.record_stage(TimingStage::Dns, times.dns_ms);
    if (times.tcp_ms != 0) timer.record_stage(TimingStage::Tcp, times.tcp_ms);
    if (times.tls_ms != 0) timer.record_stage(TimingStage::Tls, times.tls_ms);
    if (c.duration_ms && *c.duration_ms != 0) {
      timer.set_total(*c.duration_ms);
    } else if (times.total_ms != 0) {
      timer.set_total(times.total_ms);
    } else {
      timer.finish();
    }
    s.timing_detail = timer.to_stage_timing();
  }

  // Last, so what was reported is read as it ends up.
  if (c.request_body_storage) ensure_request(s);
  if (s.request) settle_body(s.request_body, c.request_body_storage, *s.request);
  if (c.response_body_storage) ensure_response(s);
  if (s.response) settle_body(s.response_body, c.response_body_storage, *s.response);
}

// ---- construction, dispatch, persistence ---------------------------------------

std::shared_ptr<SessionHooks> SessionHooks::create(SessionEventSender sender,
                                                   std::shared_ptr<const PersistenceHook> persistence,
                                                   std::shared_ptr<metrics::Metrics> metrics,
                                                   std::shared_ptr<platform::ProcessLookup> process_lookup) {
  return std::make_shared<SessionHooks>(std::move(sender), std::move(persistence), std::move(metrics),
                                        std::move(process_lookup));
}

SessionHooks::SessionHooks(SessionEventSender sender, std::shared_ptr<const PersistenceHook> persistence,
                           std::shared_ptr<metrics::Metrics> metrics,
                           std::shared_ptr<platform::ProcessLookup> process_lookup)
    : sender_(std::move(sender)),
      metrics_(std::move(metrics)),
      data_store_(std::make_shared<hooks::SessionDataStore>()),
      persistence_(std::move(persistence)),
      process_lookup_(std::move(process_lookup)) {}

void SessionHooks::dispatch(SessionEvent event) {
  // With nobody subscribed the event would only be dropped: the store takes it.
  if (!has_event_subscribers(*persistence_)) {
    hooks::aggregate_session(*data_store_, std::move(event));
    return;
  }
  hooks::aggregate_session(*data_store_, event);
  broadcast_event(*persistence_, std::move(event));
}

utils::Awaitable<bool> SessionHooks::persist(std::shared_ptr<const SessionData> session) {
  const bool written = co_await persist_session(*persistence_, std::move(session));
  co_return written;
}

// ---- connection hooks ---------------------------------------------------------

ProtocolHooks::Awaitable<std::string> SessionHooks::on_connection_accepted(ConnectionAcceptInfo info,
                                                                           const metrics::Timing&) {
  std::string id = new_connection_id();
  const std::uint64_t now = current_timestamp_ms();
  auto lookup = start_client_process_lookup(process_lookup_, info.client_addr, info.local_addr);
  ConnectionData record = ConnectionData::make(id, info.client_addr.to_string(), std::move(info.protocol),
                                               std::move(info.proxy_protocol), now, std::nullopt);
  if (!lookup) {
    data_store_->insert_connection(record);
    co_await finish_accept(record);
    co_return id;
  }
  // The row and ConnectionAccepted carry the process, so they wait for it
  // until the first hook that needs it (settle_accept); the connection goes on
  // to read its first request meanwhile.
  record.pending_accept = std::make_shared<hooks::PendingAccept>(std::move(*lookup), record);
  data_store_->insert_connection(std::move(record));
  co_return id;
}

utils::Awaitable<void> SessionHooks::finish_accept(ConnectionData& record) {
  // Queued, not awaited: the writer lands it before the rows of its sessions,
  // which are queued after it.
  co_await queue_connection(*persistence_, record);
  VANTREL_LOG_DEBUG(log(), "Connection accepted: {} from {}", record.id, record.client_addr);
  ev::ConnectionAccepted accepted{std::move(record.id),       std::move(record.client_addr),
                                  std::move(record.protocol), std::move(record.proxy_protocol),
                                  record.created_at,          std::move(record.client_process_info)};
  dispatch(SessionEvent{std::move(accepted)});
}

utils::Awaitable<void> SessionHooks::settle_accept(std::string_view connection_id) {
  std::shared_ptr<hooks::PendingAccept> pending;
  data_store_->read_connection(connection_id,
                               [&pending](const ConnectionData& c) { pending = c.pending_accept; });
  if (!pending) co_return;
  auto settling = co_await pending->settling.lock();
  if (pending->settled) co_return;
  pending->settled = true;
  auto found = co_await pending->process.recv();
  ConnectionData record = std::move(pending->record);
  if (found) record.client_process_info = std::move(*found);
  data_store_->modify_connection(connection_id, [&record](ConnectionData& c) {
    c.client_process_info = record.client_process_info;
    c.pending_accept.reset();
  });
  co_await finish_accept(record);
}

ProtocolHooks::Awaitable<void> SessionHooks::on_connection_closed(std::string_view connection_id, CloseReason reason) {
  // A connection that ends before its first session still is accepted first.
  co_await settle_accept(connection_id);
  VANTREL_LOG_DEBUG(log(), "Connection closed: {} (reason: {})", connection_id, close_reason_debug(reason));
  const hooks::TextSet session_ids = data_store_->connection_session_ids(connection_id);
  std::string reason_text = close_reason_message(reason);

  ev::ConnectionClosed closed{std::string(connection_id), reason, reason_text, current_timestamp_ms()};
  dispatch(SessionEvent{std::move(closed)});

  std::optional<ConnectionData> record = data_store_->remove_connection(connection_id);
  if (record) {
    record->close_reason = std::move(reason);
    record->close_reason_message = std::move(reason_text);
    co_await persist_closed(*record);
  } else {
    VANTREL_LOG_WARN(log(), "No aggregated data found for connection {}", connection_id);
  }

  if (!session_ids.empty()) data_store_->release_session_ids(session_ids);
}

// A record that left the store: the connection row again, now with its close
// time, and every session of it not written yet.
utils::Awaitable<void> SessionHooks::persist_closed(ConnectionData& record) {
  // At exit a connection may still be waiting for its process: what the
  // lookup found by now goes with the row, nothing more is waited for.
  if (const auto& pending = record.pending_accept) {
    if (auto settling = pending->settling.try_lock(); settling && !pending->settled) {
      pending->settled = true;
      if (auto found = pending->process.try_recv()) record.client_process_info = std::move(*found);
    }
    record.pending_accept.reset();
  }
  record.closed_at = current_timestamp_ms();
  VANTREL_LOG_INFO(log(), "Persisting connection {} with {} sessions", record.id, record.session_records.size());
  co_await queue_connection(*persistence_, record);

  // The record left the store, so its sessions are ours: no copies needed.
  VANTREL_LOG_INFO(log(), "[Persist] About to persist {} sessions for connection {}", record.session_records.size(),
                   record.id);
  for (auto& [session_id, session] : record.session_records) {
    if (session.persisted) {
      VANTREL_LOG_DEBUG(log(), "[Persist] Skipping session {} - already persisted", session.session_id);
      continue;
    }
    // The URL without query or user-info: this line is at info level.
    std::optional<std::string> shown_url;
    if (session.url) shown_url = utils::loggable_url(*session.url);
    VANTREL_LOG_INFO(log(), "[Persist] Persisting session {} | method={} url={}", session.session_id,
                     utils::debug::to_string(session.method), utils::debug::to_string(shown_url));
    settle_reported_bodies(session);
    (void)co_await queue_session(*persistence_, std::make_shared<const SessionData>(std::move(session)));
  }
}

utils::Awaitable<void> SessionHooks::persist_open_connections() {
  for (const std::string& id : data_store_->connection_ids()) {
    std::optional<ConnectionData> record = data_store_->remove_connection(id);
    if (record) co_await persist_closed(*record);
  }
  co_await settle_writes();
}

// ---- session start and completion ----------------------------------------------

ProtocolHooks::Awaitable<std::string> SessionHooks::on_session_started(SessionStartInfo info,
                                                                       const metrics::Timing&) {
  std::string id;
  std::optional<std::string> parent = std::move(info.parent_session_id);
  // The first session naming a parent continues it under the parent's id; the
  // check and the claim are one step, so of two sessions starting at once
  // with the same parent exactly one takes it over. An HTTP/2 stream never
  // does: every stream is a child of its connection's session, with its number.
  if (parent && !info.stream_id && data_store_->try_claim_parent_session(*parent)) {
    id = std::move(*parent);
    parent.reset();
  } else {
    id = new_session_id();
  }
  const std::uint64_t now = current_timestamp_ms();

  // The connection's row and ConnectionAccepted go before its first session.
  co_await settle_accept(info.connection_id);
  std::optional<std::string> icon_path;
  data_store_->read_connection(info.connection_id, [&icon_path](const ConnectionData& connection) {
    if (connection.client_process_info) icon_path = connection.client_process_info->icon_path;
  });

  VANTREL_LOG_INFO(log(), "[Session] 创建新 session: {} | connection: {} | protocol: {} | phase: {} | parent: {} | "
                   "stream_id: {}",
                   id, info.connection_id, info.protocol, debug_name(info.phase), utils::debug::to_string(parent),
                   utils::debug::to_string(info.stream_id));

  ev::SessionStarted started;
  started.session_id = id;
  started.connection_id = std::move(info.connection_id);
  started.protocol = std::move(info.protocol);
  started.timestamp = now;
  started.server_addr = std::move(info.server_addr).value_or(std::string());
  started.parent_session_id = std::move(parent);
  started.stream_id = info.stream_id;
  started.method = std::move(info.method);
  started.url = std::move(info.url);
  started.process_icon_path = std::move(icon_path);
  dispatch(SessionEvent{std::move(started)});
  co_return id;
}

void SessionHooks::complete_session(std::string_view session_id, SessionCompleteInfo completion,
                                    const metrics::Timing& timing, PendingCompletion& pending) {
  pending.completed_at = current_timestamp_ms();
  pending.timing = timing;
  pending.duration_ms = completion.duration_ms.value_or(0);
  const CompletionTimes times{timing.dns_ms, timing.tcp_ms, timing.tls_ms, timing.total_ms};
  // When the row is going to be written the builder gives its exchange up to
  // the snapshot at once (and takes a copy back in the rare case the write
  // fails); with writes off the snapshot is a copy and the builder stays
  // whole for the close.
  const bool hands_over = persistence_->enabled && (persistence_->writer || persistence_->session_storage);
  // A session whose id a tunnel's request took over is read by the tunnel's
  // later sessions; it was claimed when it started.
  pending.claimed = data_store_->is_parent_claimed(session_id);
  const auto complete = [&](SessionData& session) {
    apply_completion(session, std::move(completion), pending.completed_at, times);
    pending.already_written = session.persisted;
    pending.handed_over = hands_over && !pending.already_written && session.timing_collector.has_value();
    // Only a tunnel's session is ever named as a parent by a later one.
    pending.kept = pending.claimed || is_tunnel_session(session);
    pending.snapshot = pending.handed_over ? hand_over(session, pending.kept) : std::make_shared<SessionData>(session);
  };
  // Found only while its connection is still recorded.
  if (!data_store_->modify_session(session_id, complete)) pending.snapshot.reset();
}

ProtocolHooks::Awaitable<CompletedSessionRecord> SessionHooks::settle_session(std::string_view session_id,
                                                                              PendingCompletion& pending) {
  std::shared_ptr<const SessionData> snapshot = std::move(pending.snapshot);
  if (!snapshot) co_return nullptr;
  const SessionData& session = *snapshot;

  // With nobody subscribed the event would only be dropped (its aggregation
  // changes nothing).
  if (has_event_subscribers(*persistence_)) dispatch(SessionEvent{completed_event(snapshot, pending.completed_at)});

  if (metrics_) metrics_->record_session(session.protocol);

  if (pending.already_written) {
    VANTREL_LOG_DEBUG(log(), "[Persist] on_session_completed: session {} already persisted, skipping", session_id);
  } else {
    // Handed to the writer once, here, by the connection's own task, which
    // reports the close only after this returns: the close then skips it. The
    // row is written behind the exchange; only a full writer queue holds the
    // connection back.
    const bool hands_over = persistence_->enabled && (persistence_->writer || persistence_->session_storage);
    const bool queued = pending.placed ? co_await queue_placed_session(*persistence_, snapshot, *pending.placed)
                                       : co_await queue_session(*persistence_, snapshot);
    pending.placed.reset();
    // Only now that the corrected row is placed may the one it replaces go.
    if (pending.superseded) drop_placed(*persistence_, *std::exchange(pending.superseded, std::nullopt));
    if (!pending.kept && (queued || !hands_over)) {
      // Written, or with writes off never to be: a session no later one names
      // has nothing left to do in the store.
      data_store_->remove_session(session_id);
    } else if (queued && !pending.handed_over) {
      data_store_->modify_session(session_id, [](SessionData& s) { mark_written(s); });
    } else if (!queued && pending.handed_over) {
      data_store_->modify_session(session_id, [&session](SessionData& s) { take_back(s, session); });
    }
  }
  co_return snapshot;
}

ProtocolHooks::Awaitable<CompletedSessionRecord> SessionHooks::on_session_completed(std::string_view session_id,
                                                                                    SessionCompleteInfo completion,
                                                                                    const metrics::Timing& timing) {
  PendingCompletion pending;
  complete_session(session_id, std::move(completion), timing, pending);
  auto record = co_await settle_session(session_id, pending);
  co_return record;
}

// The row is placed now, before the answer's last bytes go: only the queuing
// and the live event wait for them.
ProtocolHooks::Awaitable<void> SessionHooks::on_session_completing(std::string_view session_id,
                                                                   SessionCompleteInfo completion,
                                                                   const metrics::Timing& timing,
                                                                   PendingCompletion& pending) {
  complete_session(session_id, std::move(completion), timing, pending);
  if (pending.snapshot && !pending.already_written) pending.placed = place_session(*persistence_, *pending.snapshot);
  co_return;
}

// The placed row stands unless the write changed what it records: then the
// snapshot (which nobody else holds yet) is corrected and its row placed
// afresh, and the earlier place stands no more once it is (a kill between
// finds both, and the later wins).
ProtocolHooks::Awaitable<CompletedSessionRecord> SessionHooks::on_session_completion_sent(
    std::string_view session_id, PendingCompletion& pending, std::uint64_t duration_ms,
    SessionCompleteInfo* correction) {
  SessionData* session = pending.snapshot.get();
  if (session != nullptr && (correction != nullptr || duration_ms != pending.duration_ms)) {
    if (correction != nullptr) {
      correction->duration_ms = duration_ms;
      const metrics::Timing& t = pending.timing;
      apply_completion(*session, std::move(*correction), pending.completed_at,
                       CompletionTimes{t.dns_ms, t.tcp_ms, t.tls_ms, t.total_ms});
    } else if (session->timing_collector && duration_ms != 0) {
      session->timing_collector->set_total(duration_ms);
      session->timing_detail = session->timing_collector->to_stage_timing();
    }
    pending.duration_ms = duration_ms;
    pending.superseded = std::exchange(pending.placed, std::nullopt);
    if (pending.handed_over && pending.kept) {
      data_store_->modify_session(session_id, [session](SessionData& s) { s = written_stub(*session); });
    }
  }
  auto record = co_await settle_session(session_id, pending);
  co_return record;
}

// A copy of the session goes, queued like any row: the store's session stays
// unwritten, so its completion (or the close) writes its row again, whole.
ProtocolHooks::Awaitable<void> SessionHooks::on_session_answered(std::string_view session_id) {
  if (!persistence_->enabled) co_return;
  std::shared_ptr<SessionData> row;
  data_store_->read_session(session_id, [&row](const SessionData& s) {
    if (!s.persisted && !s.completed_at) row = std::make_shared<SessionData>(s);
  });
  if (!row) co_return;
  settle_reported_bodies(*row);
  (void)co_await queue_session(*persistence_, std::move(row));
}

utils::Awaitable<void> SessionHooks::settle_writes() { co_await flush_writes(*persistence_); }

// ---- progress hooks ------------------------------------------------------------

ProtocolHooks::Awaitable<void> SessionHooks::on_tcp_connected(std::string_view session_id, std::uint64_t dns_ms,
                                                              std::uint64_t connect_duration_ms) {
  report_tcp_connected(session_id, dns_ms, connect_duration_ms);
  co_return;
}

// The reports below are folded into the store without their event when
// nobody subscribes: the event would only be dropped.

void SessionHooks::report_tcp_connected(std::string_view session_id, std::uint64_t dns_ms,
                                        std::uint64_t connect_duration_ms) {
  if (!has_event_subscribers(*persistence_)) {
    hooks::fold_tcp_connected(*data_store_, session_id, dns_ms, connect_duration_ms);
    return;
  }
  dispatch(SessionEvent{ev::TcpConnected{std::string(session_id), connect_duration_ms, dns_ms, current_timestamp_ms()}});
}

ProtocolHooks::Awaitable<void> SessionHooks::on_proxy_selected(std::string_view session_id, ProxyInfo proxy) {
  dispatch(SessionEvent{ev::ProxySelected{std::string(session_id), std::move(proxy), current_timestamp_ms()}});
  co_return;
}

ProtocolHooks::Awaitable<void> SessionHooks::on_tls_handshake_complete(std::string_view connection_id,
                                                                       std::string_view session_connect_id,
                                                                       TlsInfo tls) {
  dispatch(SessionEvent{ev::TlsHandshakeComplete{std::string(connection_id), std::string(session_connect_id),
                                                 std::move(tls), current_timestamp_ms()}});
  co_return;
}

ProtocolHooks::Awaitable<void> SessionHooks::on_tls_handshake_failed(std::string_view session_id,
                                                                     std::string_view error) {
  VANTREL_LOG_WARN(log(), "TLS handshake failed for session {}: {}", session_id, error);
  dispatch(
      SessionEvent{ev::TlsHandshakeFailed{std::string(session_id), std::string(error), current_timestamp_ms()}});
  co_return;
}

ProtocolHooks::Awaitable<void> SessionHooks::on_request_received(std::string_view session_id, RequestInfo request) {
  if (!has_event_subscribers(*persistence_)) {
    hooks::fold_request(*data_store_, session_id, std::move(request));
    co_return;
  }
  dispatch(SessionEvent{ev::RequestReceived{std::string(session_id), std::move(request), current_timestamp_ms()}});
  co_return;
}

ProtocolHooks::Awaitable<void> SessionHooks::on_response_received(std::string_view session_id,
                                                                  ResponseInfo response) {
  if (!has_event_subscribers(*persistence_)) {
    hooks::fold_response(*data_store_, session_id, std::move(response));
    co_return;
  }
  dispatch(SessionEvent{ev::ResponseReceived{std::string(session_id), std::move(response), current_timestamp_ms()}});
  co_return;
}

ProtocolHooks::Awaitable<void> SessionHooks::on_data_transferred(std::string_view session_id,
                                                                 std::uint64_t bytes_sent,
                                                                 std::uint64_t bytes_received) {
  if (!has_event_subscribers(*persistence_)) {
    hooks::fold_data_transferred(*data_store_, session_id, bytes_sent, bytes_received);
  } else {
    dispatch(SessionEvent{
        ev::DataTransferred{std::string(session_id), bytes_sent, bytes_received, current_timestamp_ms()}});
  }
  if (metrics_) {
    metrics_->total_bytes_sent.fetch_add(bytes_sent, std::memory_order_relaxed);
    metrics_->total_bytes_received.fetch_add(bytes_received, std::memory_order_relaxed);
  }
  co_return;
}

ProtocolHooks::Awaitable<void> SessionHooks::on_upstream_timing(std::string_view session_id, std::uint64_t dns_ms,
                                                                std::uint64_t tcp_ms, std::optional<DnsResult> dns) {
  report_tcp_connected(session_id, dns_ms, tcp_ms);
  VANTREL_LOG_INFO(log(), "[Timing] Session {} upstream timing: dns={}ms tcp={}ms", session_id, dns_ms, tcp_ms);
  data_store_->modify_session(session_id, [&dns, dns_ms, tcp_ms](SessionData& session) {
    if (session.timing_collector) session.timing_collector->record_dns_tcp(dns_ms, tcp_ms);
    if (dns) session.dns = std::move(*dns);
  });
  co_return;
}

ProtocolHooks::Awaitable<void> SessionHooks::on_tls_handshake_start(std::string_view session_id) {
  VANTREL_LOG_DEBUG(log(), "[Timing] Session {} TLS handshake start", session_id);
  co_return;
}

ProtocolHooks::Awaitable<void> SessionHooks::on_mitm_cert_ready(std::string_view session_id) {
  VANTREL_LOG_DEBUG(log(), "[Timing] Session {} MITM cert ready", session_id);
  co_return;
}

ProtocolHooks::Awaitable<void> SessionHooks::on_response_timing(std::string_view session_id, std::uint64_t ttfb_ms,
                                                                std::uint64_t download_ms) {
  VANTREL_LOG_INFO(log(), "[Timing] Session {} response timing: ttfb={}ms download={}ms", session_id, ttfb_ms,
                   download_ms);
  data_store_->modify_session(session_id, [ttfb_ms, download_ms](SessionData& session) {
    if (!session.timing_collector) return;
    session.timing_collector->record_stage(TimingStage::Ttfb, ttfb_ms);
    session.timing_collector->record_stage(TimingStage::Download, download_ms);
  });
  co_return;
}

ProtocolHooks::Awaitable<void> SessionHooks::on_server_connected(std::string_view session_id, SocketAddr server_addr,
                                                                 std::optional<SocketAddr> downstream_proxy_addr) {
  // Logged before the addresses move away; the aggregation of this event logs nothing.
  VANTREL_LOG_DEBUG(log(), "[Connection] Session {} server connected: server={}, downstream_proxy={}", session_id,
                    server_addr.to_string(), optional_addr_debug(downstream_proxy_addr));
  if (!has_event_subscribers(*persistence_)) {
    hooks::fold_server_connected(*data_store_, session_id, server_addr, downstream_proxy_addr);
    co_return;
  }
  ev::ServerConnected connected;
  connected.session_id = std::string(session_id);
  connected.server_addr = std::move(server_addr);
  connected.downstream_proxy_addr = std::move(downstream_proxy_addr);
  connected.timestamp = current_timestamp_ms();
  dispatch(SessionEvent{std::move(connected)});
  co_return;
}

ProtocolHooks::Awaitable<void> SessionHooks::on_alpn_changed(std::string_view session_id, std::string alpn) {
  VANTREL_LOG_DEBUG(log(), "[Hooks] ALPN协议转换: {} ALPN negotiated change: {}", session_id, alpn);
  data_store_->modify_session(session_id, [&alpn](SessionData& session) {
    if (!session.tls) session.tls.emplace();
    session.tls->alpn = std::move(alpn);
  });
  co_return;
}

ProtocolHooks::Awaitable<void> SessionHooks::on_rules_matched(std::string_view session_id,
                                                              std::vector<rules::MatchedRule> rules) {
  VANTREL_LOG_DEBUG(log(), "[Hooks] Rules matched for session {}: {}", session_id, utils::debug::to_string(rules));
  data_store_->modify_session(session_id,
                              [&rules](SessionData& session) { session.matched_rules = std::move(rules); });
  co_return;
}

}  // namespace vantrel::core
