#include "recording_hooks.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "utils/timeout.hpp"
#include "utils/uuid.hpp"

namespace vantrel::testing_support {

namespace {

HookCall make_call(HookOp op, std::string_view id) {
  HookCall call;
  call.op = op;
  call.id = std::string(id);
  return call;
}

}  // namespace

std::string_view hook_op_name(HookOp op) noexcept {
  static constexpr std::array<std::string_view, 18> kNames = {
      "on_connection_accepted", "on_connection_closed",    "on_session_started",
      "on_session_completed",   "on_tcp_connected",        "on_proxy_selected",
      "on_tls_handshake_complete", "on_tls_handshake_failed", "on_request_received",
      "on_response_received",   "on_data_transferred",     "on_upstream_timing",
      "on_tls_handshake_start", "on_mitm_cert_ready",      "on_response_timing",
      "on_server_connected",    "on_alpn_changed",         "on_rules_matched",
  };
  const auto i = static_cast<std::size_t>(op);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

RecordingHooks::~RecordingHooks() = default;

std::string RecordingHooks::next_id(bool session) {
  if (style_ == IdStyle::Recorder) {
    std::string id = session ? "SES" : "CON";
    for (char c : utils::uuid_v4()) {
      if (c != '-') id.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return id;
  }
  std::lock_guard lock(mu_);
  return session ? "sess-" + std::to_string(++sessions_) : "conn-" + std::to_string(++connections_);
}

void RecordingHooks::record(HookCall call) {
  std::vector<std::pair<utils::oneshot::Sender<HookCall>, HookCall>> due;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (auto found = find_locked(it->match)) {
        due.emplace_back(std::move(it->tx), std::move(*found));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  changed_.notify_all();
  // A waiter that timed out meanwhile has dropped its receiver; the send then fails harmlessly.
  for (auto& [tx, found] : due) (void)tx.send(std::move(found));
}

std::optional<HookCall> RecordingHooks::find_locked(const Match& m) const {
  if (m.nth == 0) return std::nullopt;
  std::size_t seen = 0;
  for (const HookCall& call : calls_) {
    if (m.op && call.op != *m.op) continue;
    if (++seen == m.nth) return call;
  }
  return std::nullopt;
}

// --- the eighteen operations -------------------------------------------------

boost::asio::awaitable<std::string> RecordingHooks::on_connection_accepted(core::ConnectionAcceptInfo connection,
                                                                           const metrics::Timing& timing) {
  std::string id = next_id(false);
  HookCall call = make_call(HookOp::ConnectionAccepted, id);
  call.timing = timing;
  call.connection = std::move(connection);
  record(std::move(call));
  co_return id;
}

boost::asio::awaitable<void> RecordingHooks::on_connection_closed(std::string_view connection_id,
                                                                  core::CloseReason reason) {
  HookCall call = make_call(HookOp::ConnectionClosed, connection_id);
  call.close_reason = std::move(reason);
  record(std::move(call));
  co_return;
}

boost::asio::awaitable<std::string> RecordingHooks::on_session_started(core::SessionStartInfo session,
                                                                       const metrics::Timing& timing) {
  std::string id = next_id(true);
  HookCall call = make_call(HookOp::SessionStarted, id);
  call.timing = timing;
  call.session = std::move(session);
  record(std::move(call));
  co_return id;
}

boost::asio::awaitable<core::CompletedSessionRecord> RecordingHooks::on_session_completed(
    std::string_view session_id, core::SessionCompleteInfo completion, const metrics::Timing& timing) {
  // Only the id: the engines keep nothing else of it.
  auto result = std::make_shared<core::SessionData>();
  result->session_id = std::string(session_id);
  HookCall call = make_call(HookOp::SessionCompleted, session_id);
  call.timing = timing;
  call.completion = std::move(completion);
  record(std::move(call));
  co_return result;
}

boost::asio::awaitable<void> RecordingHooks::on_tcp_connected(std::string_view session_id, std::uint64_t dns_ms,
                                                              std::uint64_t connect_duration_ms) {
  HookCall call = make_call(HookOp::TcpConnected, session_id);
  call.first = dns_ms;
  call.second = connect_duration_ms;
  record(std::move(call));
  co_return;
}

boost::asio::awaitable<void> RecordingHooks::on_proxy_selected(std::string_view session_id, core::ProxyInfo proxy) {
  HookCall call = make_call(HookOp::ProxySelected, session_id);
  call.proxy = std::move(proxy);
  record(std::move(call));
  co_return;
}

boost::asio::awaitable<void> RecordingHooks::on_tls_handshake_complete(std::string_view connection_id,
                                                                       std::string_view session_connect_id,
                                                                       core::TlsInfo tls) {
  HookCall call = make_call(HookOp::TlsHandshakeComplete, connection_id);
  call.session_connect_id = std::string(session_connect_id);
  call.tls = std::move(tls);
  record(std::move(call));
  co_return;
}

boost::asio::awaitable<void> RecordingHooks::on_tls_handshake_failed(std::string_view session_id,
                                                                     std::string_view error) {
  HookCall call = make_call(HookOp::TlsHandshakeFailed, session_id);
  call.text = std::string(error);
  record(std::move(call));
  co_return;
}

boost::asio::awaitable<void> RecordingHooks::on_request_received(std::string_view session_id,
                                                                 core::RequestInfo request) {
  HookCall call = make_call(HookOp::RequestReceived, session_id);
  call.request = std::move(request);
  record(std::move(call));
  co_return;
}

boost::asio::awaitable<void> RecordingHooks::on_response_received(std::string_view session_id,
                                                                  core::ResponseInfo response) {
  HookCall call = make_call(HookOp::ResponseReceived, session_id);
  call.response = std::move(response);
  record(std::move(call));
  co_return;
}

boost::asio::awaitable<void> RecordingHooks::on_data_transferred(std::string_view session_id,
                                                                 std::uint64_t bytes_sent,
                                                                 std::uint64_t bytes_received) {
  HookCall call = make_call(HookOp::DataTransferred, session_id);
  call.first = bytes_sent;
  call.second = bytes_received;
  record(std::move(call));
  co_return;
}

boost::asio::awaitable<void> RecordingHooks::on_upstream_timing(std::string_view session_id, std::uint64_t dns_ms,
                                                                std::uint64_t tcp_ms,
                                                                std::optional<core::DnsResult> dns) {
  HookCall call = make_call(HookOp::UpstreamTiming, session_id);
  call.first = dns_ms;
  call.second = tcp_ms;
  call.dns = std::move(dns);
  record(std::move(call));
  co_return;
}

boost::asio::awaitable<void> RecordingHooks::on_tls_handshake_start(std::string_view session_id) {
  record(make_call(HookOp::TlsHandshakeStart, session_id));
  co_return;
}

boost::asio::awaitable<void> RecordingHooks::on_mitm_cert_ready(std::string_view session_id) {
  record(make_call(HookOp::MitmCertReady, session_id));
  co_return;
}

boost::asio::awaitable<void> RecordingHooks::on_response_timing(std::string_view session_id, std::uint64_t ttfb_ms,
                                                                std::uint64_t download_ms) {
  HookCall call = make_call(HookOp::ResponseTiming, session_id);
  call.first = ttfb_ms;
  call.second = download_ms;
  record(std::move(call));
  co_return;
}

boost::asio::awaitable<void> RecordingHooks::on_server_connected(
    std::string_view session_id, core::SocketAddr server_addr, std::optional<core::SocketAddr> downstream_proxy_addr) {
  HookCall call = make_call(HookOp::ServerConnected, session_id);
  call.server_addr = std::move(server_addr);
  call.downstream_proxy_addr = std::move(downstream_proxy_addr);
  record(std::move(call));
  co_return;
}

boost::asio::awaitable<void> RecordingHooks::on_alpn_changed(std::string_view session_id, std::string alpn) {
  HookCall call = make_call(HookOp::AlpnChanged, session_id);
  call.text = std::move(alpn);
  record(std::move(call));
  co_return;
}

boost::asio::awaitable<void> RecordingHooks::on_rules_matched(std::string_view session_id,
                                                              std::vector<rules::MatchedRule> rules) {
  HookCall call = make_call(HookOp::RulesMatched, session_id);
  call.rules = std::move(rules);
  record(std::move(call));
  co_return;
}

// --- inspection --------------------------------------------------------------

std::vector<HookCall> RecordingHooks::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<HookOp> RecordingHooks::ops() const {
  std::lock_guard lock(mu_);
  std::vector<HookOp> out;
  out.reserve(calls_.size());
  for (const HookCall& call : calls_) out.push_back(call.op);
  return out;
}

std::vector<std::string> RecordingHooks::names() const {
  std::vector<std::string> out;
  for (HookOp op : ops()) out.emplace_back(hook_op_name(op));
  return out;
}

std::size_t RecordingHooks::count() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

std::size_t RecordingHooks::count(HookOp op) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [op](const HookCall& call) { return call.op == op; }));
}

std::optional<HookCall> RecordingHooks::find(HookOp op, std::size_t nth) const {
  std::lock_guard lock(mu_);
  return find_locked(Match{op, nth});
}

// --- waiting -----------------------------------------------------------------

std::optional<HookCall> RecordingHooks::wait_blocking(Match m, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  std::optional<HookCall> found;
  changed_.wait_for(lock, limit, [&] {
    found = find_locked(m);
    return found.has_value();
  });
  return found;
}

std::optional<HookCall> RecordingHooks::wait_for(HookOp op, std::size_t nth, std::chrono::milliseconds limit) const {
  return wait_blocking(Match{op, nth}, limit);
}

std::optional<HookCall> RecordingHooks::wait_for_call(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_blocking(Match{std::nullopt, n}, limit);
}

boost::asio::awaitable<std::optional<HookCall>> RecordingHooks::wait_async(Match m, std::chrono::milliseconds limit) {
  auto [tx, rx] = utils::oneshot::channel<HookCall>();
  std::uint64_t waiter_id = 0;
  {
    std::lock_guard lock(mu_);
    if (auto found = find_locked(m)) co_return found;
    waiter_id = ++next_waiter_;
    waiters_.push_back(Waiter{m, waiter_id, std::move(tx)});
  }
  auto received = co_await utils::with_timeout(rx.recv(), limit);
  if (received && *received) co_return std::move(**received);
  {
    std::lock_guard lock(mu_);
    waiters_.remove_if([waiter_id](const Waiter& w) { return w.id == waiter_id; });
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<HookCall>> RecordingHooks::async_wait_for(HookOp op, std::size_t nth,
                                                                               std::chrono::milliseconds limit) {
  return wait_async(Match{op, nth}, limit);
}

boost::asio::awaitable<std::optional<HookCall>> RecordingHooks::async_wait_for_call(std::size_t n,
                                                                                    std::chrono::milliseconds limit) {
  return wait_async(Match{std::nullopt, n}, limit);
}

}  // namespace vantrel::testing_support
