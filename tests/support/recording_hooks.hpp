#pragma once
// A ProtocolHooks that records every call, in order, with the arguments that
// matter, and hands out predictable ids: "conn-1", "conn-2", ... and "sess-1",
// ... by default, or ids shaped like the recorder's ("CON"/"SES" and 32
// upper-case hexadecimal digits). Every engine test reports through it.
//
// A test waits for a call instead of sleeping: by name and occurrence
// (`wait_for(HookOp::SessionCompleted, 2)`) or by position (`wait_for_call(5)`),
// either blocking with a time limit (code under test on other threads) or as a
// coroutine (everything on one io_context). Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/protocol/protocol_hooks.hpp"
#include "utils/oneshot.hpp"

namespace vantrel::testing_support {

// The eighteen operations, in the interface's order.
enum class HookOp : std::uint8_t {
  ConnectionAccepted,
  ConnectionClosed,
  SessionStarted,
  SessionCompleted,
  TcpConnected,
  ProxySelected,
  TlsHandshakeComplete,
  TlsHandshakeFailed,
  RequestReceived,
  ResponseReceived,
  DataTransferred,
  UpstreamTiming,
  TlsHandshakeStart,
  MitmCertReady,
  ResponseTiming,
  ServerConnected,
  AlpnChanged,
  RulesMatched,
};

// The operation's name: "on_connection_accepted", ...
std::string_view hook_op_name(HookOp op) noexcept;

// One recorded call. Only the members the operation has are set.
struct HookCall {
  HookOp op = HookOp::ConnectionAccepted;
  // The connection or session id the call names; for on_connection_accepted
  // and on_session_started, the id handed out.
  std::string id;
  // on_tls_handshake_complete only.
  std::string session_connect_id;
  // In argument order: dns_ms and connect/tcp ms, bytes sent and received,
  // ttfb and download ms.
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  // The handshake error (on_tls_handshake_failed) or the ALPN (on_alpn_changed).
  std::string text;
  // on_connection_accepted, on_session_started, on_session_completed.
  metrics::Timing timing;
  std::optional<core::ConnectionAcceptInfo> connection;
  std::optional<core::CloseReason> close_reason;
  std::optional<core::SessionStartInfo> session;
  std::optional<core::SessionCompleteInfo> completion;
  std::optional<core::ProxyInfo> proxy;
  std::optional<core::TlsInfo> tls;
  std::optional<core::RequestInfo> request;
  std::optional<core::ResponseInfo> response;
  std::optional<core::DnsResult> dns;
  std::optional<core::SocketAddr> server_addr;
  std::optional<core::SocketAddr> downstream_proxy_addr;
  std::vector<rules::MatchedRule> rules;
};

class RecordingHooks final : public core::ProtocolHooks {
 public:
  enum class IdStyle : std::uint8_t {
    Counter,   // "conn-1", "sess-1"
    Recorder,  // "CON" / "SES" + 32 upper-case hexadecimal digits
  };
  static constexpr std::chrono::milliseconds kWaitLimit{5000};

  explicit RecordingHooks(IdStyle style = IdStyle::Counter) : style_(style) {}
  ~RecordingHooks() override;

  Awaitable<std::string> on_connection_accepted(core::ConnectionAcceptInfo connection,
                                                const metrics::Timing& timing) override;
  Awaitable<void> on_connection_closed(std::string_view connection_id, core::CloseReason reason) override;
  Awaitable<std::string> on_session_started(core::SessionStartInfo session, const metrics::Timing& timing) override;
  Awaitable<core::CompletedSessionRecord> on_session_completed(std::string_view session_id,
                                                               core::SessionCompleteInfo completion,
                                                               const metrics::Timing& timing) override;
  Awaitable<void> on_tcp_connected(std::string_view session_id, std::uint64_t dns_ms,
                                   std::uint64_t connect_duration_ms) override;
  Awaitable<void> on_proxy_selected(std::string_view session_id, core::ProxyInfo proxy) override;
  Awaitable<void> on_tls_handshake_complete(std::string_view connection_id, std::string_view session_connect_id,
                                            core::TlsInfo tls) override;
  Awaitable<void> on_tls_handshake_failed(std::string_view session_id, std::string_view error) override;
  Awaitable<void> on_request_received(std::string_view session_id, core::RequestInfo request) override;
  Awaitable<void> on_response_received(std::string_view session_id, core::ResponseInfo response) override;
  Awaitable<void> on_data_transferred(std::string_view session_id, std::uint64_t bytes_sent,
                                      std::uint64_t bytes_received) override;
  Awaitable<void> on_upstream_timing(std::string_view session_id, std::uint64_t dns_ms, std::uint64_t tcp_ms,
                                     std::optional<core::DnsResult> dns) override;
  Awaitable<void> on_tls_handshake_start(std::string_view session_id) override;
  Awaitable<void> on_mitm_cert_ready(std::string_view session_id) override;
  Awaitable<void> on_response_timing(std::string_view session_id, std::uint64_t ttfb_ms,
                                     std::uint64_t download_ms) override;
  Awaitable<void> on_server_connected(std::string_view session_id, core::SocketAddr server_addr,
                                      std::optional<core::SocketAddr> downstream_proxy_addr) override;
  Awaitable<void> on_alpn_changed(std::string_view session_id, std::string alpn) override;
  Awaitable<void> on_rules_matched(std::string_view session_id, std::vector<rules::MatchedRule> rules) override;

  // Copies of what was recorded so far.
  std::vector<HookCall> calls() const;
  std::vector<HookOp> ops() const;
  // The operations' names, in call order, for readable assertions.
  std::vector<std::string> names() const;
  std::size_t count() const;
  std::size_t count(HookOp op) const;
  // The `nth` (from 1) call of `op`, if it was made.
  std::optional<HookCall> find(HookOp op, std::size_t nth = 1) const;

  // Block until the `nth` call of `op` (or the `n`th call of any kind) was
  // made; none when `limit` passes first.
  std::optional<HookCall> wait_for(HookOp op, std::size_t nth = 1, std::chrono::milliseconds limit = kWaitLimit) const;
  std::optional<HookCall> wait_for_call(std::size_t n, std::chrono::milliseconds limit = kWaitLimit) const;

  // The same without blocking the thread: for tests that run the code under
  // test on the io_context the waiting coroutine runs on.
  boost::asio::awaitable<std::optional<HookCall>> async_wait_for(HookOp op, std::size_t nth = 1,
                                                                 std::chrono::milliseconds limit = kWaitLimit);
  boost::asio::awaitable<std::optional<HookCall>> async_wait_for_call(std::size_t n,
                                                                      std::chrono::milliseconds limit = kWaitLimit);

 private:
  // "The nth call of op", or "the nth call" when op is absent.
  struct Match {
    std::optional<HookOp> op;
    std::size_t nth = 1;
  };
  struct Waiter {
    Match match;
    std::uint64_t id = 0;
    utils::oneshot::Sender<HookCall> tx;
  };

  std::string next_id(bool session);
  void record(HookCall call);
  // Under mu_.
  std::optional<HookCall> find_locked(const Match& m) const;
  std::optional<HookCall> wait_blocking(Match m, std::chrono::milliseconds limit) const;
  boost::asio::awaitable<std::optional<HookCall>> wait_async(Match m, std::chrono::milliseconds limit);

  const IdStyle style_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<HookCall> calls_;
  std::list<Waiter> waiters_;
  std::uint64_t next_waiter_ = 0;
  std::uint64_t connections_ = 0;
  std::uint64_t sessions_ = 0;
};

}  // namespace vantrel::testing_support
