// The interface through which the connection handler and the protocol engines
// report the life of every client connection and of every exchange (session)
// on it. The engines know nothing of sessions, storage or the user interface:
// they call these operations at fixed points of their work and await each one
// before going on, so the reports of one connection arrive in order. The
// program has one implementation (the session recorder); tests use the
// recording fake in tests/support.
//
// Two operations hand out the ids every later report carries:
// `on_connection_accepted` the connection id, `on_session_started` the session
// id. No operation fails: whatever goes wrong inside the recorder is its own
// business, and the engine carries on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/connection_records.hpp"
#include "core/recorder/hook_records.hpp"
#include "core/session_data.hpp"
#include "metrics/timing.hpp"
#include "rules/matched_rule.hpp"

namespace vantrel::core {

// A new client connection, as the connection handler reports it.
struct ConnectionAcceptInfo {
  // "TCP" for every connection the listener accepts.
  std::string protocol;
  // The detected protocol's display name: "HTTP/1.1", "TLS", "SOCKS5", "Unknown".
  std::string proxy_protocol;
  SocketAddr client_addr;
  // The proxy's own end of the connection; with the client's it names the
  // socket whose owning process the recorder looks up. Absent when the stream
  // is not a TCP socket (tests).
  std::optional<SocketAddr> local_addr;

  friend bool operator==(const ConnectionAcceptInfo&, const ConnectionAcceptInfo&) = default;
};

// The finished session as the recorder recorded it: the immutable snapshot
// its live event and its row were made from, shared, not copied; null when
// the recorder held no such session. The engines only count these.
using CompletedSessionRecord = std::shared_ptr<const SessionData>;

// An exchange's completion applied before its answer's last bytes are
// written (on_session_completing) and settled once they are
// (on_session_completion_sent): a kill in between finds its row already
// placed where the next start reads it. The engine only holds it between the
// two calls; what it holds is the implementation's.
struct PendingCompletion {
  // Where an implementation without a split keeps the completion until it is sent.
  std::optional<SessionCompleteInfo> completion;
  metrics::Timing timing;
  // The recorder's: the completed session as its row was placed, and the
  // row's place in the writer's journal.
  std::shared_ptr<SessionData> snapshot;
  std::optional<std::uint64_t> placed;
  // A place a corrected row replaces: it stands until the corrected row is placed.
  std::optional<std::uint64_t> superseded;
  std::uint64_t completed_at = 0;
  std::uint64_t duration_ms = 0;  // as applied
  bool claimed = false;
  bool handed_over = false;
  bool already_written = false;
  bool kept = true;
};

// Shared by every connection task and called from any runtime thread at once:
// an implementation guards its own state. Texts are borrowed for the length of
// the call; records are handed over by value and the implementation keeps what
// it needs. Times are whole milliseconds, byte counts plain numbers.
//
// Build a record argument before the co_await: g++ 12 destroys a braced
// temporary written inside a co_await expression twice
// (`co_await hooks.on_server_connected(id, SocketAddr{...}, {})` frees its
// text twice). A named value moved in, or a function's result, is safe.
class ProtocolHooks {
 public:
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;

  virtual ~ProtocolHooks() = default;

  // Once per connection, after protocol detection and before the engine runs.
  // `timing` is the connection's stopwatch so far.
  virtual Awaitable<std::string> on_connection_accepted(ConnectionAcceptInfo connection,
                                                        const metrics::Timing& timing) = 0;
  // Once, after the engine returned: Normal, or Error with the error's display text.
  virtual Awaitable<void> on_connection_closed(std::string_view connection_id, CloseReason reason) = 0;
  // Before anything else is reported about the exchange. The engines pass an
  // all-zero `timing`.
  virtual Awaitable<std::string> on_session_started(SessionStartInfo session, const metrics::Timing& timing) = 0;
  // When the exchange is over. Only the DNS, TCP, TLS and total times of
  // `timing` are read; the engines pass an all-zero one.
  virtual Awaitable<CompletedSessionRecord> on_session_completed(std::string_view session_id,
                                                                 SessionCompleteInfo completion,
                                                                 const metrics::Timing& timing) = 0;
  // The same completion in two steps around the write of the answer's last
  // bytes. The first applies `completion` (its duration measured before the
  // write) and keeps what the second needs in `pending`; nothing is
  // announced yet. The second, once the write has ended, records the session
  // as on_session_completed does, with the total time then measured; with a
  // `correction` (the write failed, and the exchange ends another way) its
  // fields are applied over the first's. By default the first only keeps
  // the completion and the second passes it to on_session_completed.
  virtual Awaitable<void> on_session_completing(std::string_view session_id, SessionCompleteInfo completion,
                                                const metrics::Timing& timing, PendingCompletion& pending);
  virtual Awaitable<CompletedSessionRecord> on_session_completion_sent(std::string_view session_id,
                                                                       PendingCompletion& pending,
                                                                       std::uint64_t duration_ms,
                                                                       SessionCompleteInfo* correction);
  // A tunnel's handshake answer (a 101, a CONNECT's established answer) has
  // gone out: the session's row is written as it stands, so that a kill while
  // the tunnel is open does not lose it; its completion replaces that row. By
  // default nothing is done.
  virtual Awaitable<void> on_session_answered(std::string_view session_id);
  // No engine reports this; the same facts arrive through on_upstream_timing.
  virtual Awaitable<void> on_tcp_connected(std::string_view session_id, std::uint64_t dns_ms,
                                           std::uint64_t connect_duration_ms) = 0;
  // A downstream proxy was chosen for the exchange.
  virtual Awaitable<void> on_proxy_selected(std::string_view session_id, ProxyInfo proxy) = 0;
  // `session_connect_id` is the session the engine attributes the handshake to.
  virtual Awaitable<void> on_tls_handshake_complete(std::string_view connection_id,
                                                    std::string_view session_connect_id, TlsInfo tls) = 0;
  virtual Awaitable<void> on_tls_handshake_failed(std::string_view session_id, std::string_view error) = 0;
  virtual Awaitable<void> on_request_received(std::string_view session_id, RequestInfo request) = 0;
  virtual Awaitable<void> on_response_received(std::string_view session_id, ResponseInfo response) = 0;
  virtual Awaitable<void> on_data_transferred(std::string_view session_id, std::uint64_t bytes_sent,
                                              std::uint64_t bytes_received) = 0;
  // After the upstream connection was established; `dns` is absent when no
  // lookup was made (an address literal, a downstream proxy resolving it).
  virtual Awaitable<void> on_upstream_timing(std::string_view session_id, std::uint64_t dns_ms,
                                             std::uint64_t tcp_ms, std::optional<DnsResult> dns) = 0;
  virtual Awaitable<void> on_tls_handshake_start(std::string_view session_id) = 0;
  // The forged certificate for an intercepted host is ready.
  virtual Awaitable<void> on_mitm_cert_ready(std::string_view session_id) = 0;
  virtual Awaitable<void> on_response_timing(std::string_view session_id, std::uint64_t ttfb_ms,
                                             std::uint64_t download_ms) = 0;
  // After the TCP connect; the proxy's address only when one was used.
  virtual Awaitable<void> on_server_connected(std::string_view session_id, SocketAddr server_addr,
                                              std::optional<SocketAddr> downstream_proxy_addr) = 0;
  // The application protocol now in use for the session.
  virtual Awaitable<void> on_alpn_changed(std::string_view session_id, std::string alpn) = 0;
  virtual Awaitable<void> on_rules_matched(std::string_view session_id, std::vector<rules::MatchedRule> rules) = 0;
};

using SharedProtocolHooks = std::shared_ptr<ProtocolHooks>;

}  // namespace vantrel::core
