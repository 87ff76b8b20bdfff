// The session recorder: the ProtocolHooks implementation every connection
// reports through. Each report that carries news becomes a SessionEvent, which
// is first folded into the in-memory store (so a subscriber that receives it
// can already read its effects) and then published on the session event
// channel; finished sessions and closed connections go to storage through the
// persistence writer. Nothing here ever fails towards the engines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/protocol/protocol_hooks.hpp"
#include "core/recorder/data_store.hpp"
#include "core/recorder/hooks_persistence.hpp"
#include "core/session_data.hpp"
#include "metrics/metrics.hpp"
#include "platform/process_lookup.hpp"

namespace vantrel::core {

// "SES" / "CON" followed by the 32 upper-case hexadecimal digits of a random
// version-4 UUID (35 characters).
std::string new_session_id();
std::string new_connection_id();

// The stage times of the engine's Timing that a completion merges.
struct CompletionTimes {
  std::uint64_t dns_ms = 0;
  std::uint64_t tcp_ms = 0;
  std::uint64_t tls_ms = 0;
  std::uint64_t total_ms = 0;
};

// Merges the engine's account of a finished exchange into its session, in a
// fixed order: method and URL candidates, the domain from the URL, breakpoint
// aborts (by marker text or by the abort header of the stored response), the
// status code, headers, flags, addresses, the stage timer (frozen into
// `timing_detail`), and last where the two bodies lie: the engine's account of
// a body, when it gives one, becomes the session's body and its label the
// request's or response's `body_storage`; without one, what was reported
// stands. The completion's `domain` and `protocol` are not read. Runs inside
// the store's write section: it waits on nothing.
void apply_completion(SessionData& session, SessionCompleteInfo completion, std::uint64_t completed_at,
                      const CompletionTimes& times);

class SessionHooks final : public ProtocolHooks, public std::enable_shared_from_this<SessionHooks> {
 public:
  // `process_lookup` may be null: connections are then recorded without their
  // client process.
  static std::shared_ptr<SessionHooks> create(SessionEventSender sender,
                                              std::shared_ptr<const PersistenceHook> persistence,
                                              std::shared_ptr<metrics::Metrics> metrics,
                                              std::shared_ptr<platform::ProcessLookup> process_lookup = nullptr);

  SessionHooks(SessionEventSender sender, std::shared_ptr<const PersistenceHook> persistence,
               std::shared_ptr<metrics::Metrics> metrics, std::shared_ptr<platform::ProcessLookup> process_lookup);

  const std::shared_ptr<const PersistenceHook>& persistence() const noexcept { return persistence_; }
  const std::shared_ptr<metrics::Metrics>& metrics() const noexcept { return metrics_; }
  const SessionEventSender& event_sender() const noexcept { return sender_; }
  const std::shared_ptr<hooks::SessionDataStore>& data_store() const noexcept { return data_store_; }

  // Aggregates the event into the store, then publishes it. The store is
  // synchronous and a send never waits, so this never suspends.
  void dispatch(SessionEvent event);
  // Hands the session to the persistence writer and waits for it (at most
  // the writer's time limit). True when the row is known to be written.
  utils::Awaitable<bool> persist(std::shared_ptr<const SessionData> session);
  // At exit, after the listener stopped: takes every connection still in the
  // store out of it and writes it as closed now, with each of its sessions not
  // written yet, so nothing of what it carried is lost with the process.
  utils::Awaitable<void> persist_open_connections();
  // Waits until every row queued so far has been written (or has failed).
  utils::Awaitable<void> settle_writes();

  Awaitable<std::string> on_connection_accepted(ConnectionAcceptInfo connection,
                                                const metrics::Timing& timing) override;
  Awaitable<void> on_connection_closed(std::string_view connection_id, CloseReason reason) override;
  Awaitable<std::string> on_session_started(SessionStartInfo session, const metrics::Timing& timing) override;
  Awaitable<CompletedSessionRecord> on_session_completed(std::string_view session_id, SessionCompleteInfo completion,
                                                         const metrics::Timing& timing) override;
  Awaitable<void> on_session_completing(std::string_view session_id, SessionCompleteInfo completion,
                                        const metrics::Timing& timing, PendingCompletion& pending) override;
  Awaitable<CompletedSessionRecord> on_session_completion_sent(std::string_view session_id,
                                                               PendingCompletion& pending, std::uint64_t duration_ms,
                                                               SessionCompleteInfo* correction) override;
  Awaitable<void> on_session_answered(std::string_view session_id) override;
  Awaitable<void> on_tcp_connected(std::string_view session_id, std::uint64_t dns_ms,
                                   std::uint64_t connect_duration_ms) override;
  Awaitable<void> on_proxy_selected(std::string_view session_id, ProxyInfo proxy) override;
  Awaitable<void> on_tls_handshake_complete(std::string_view connection_id, std::string_view session_connect_id,
                                            TlsInfo tls) override;
  Awaitable<void> on_tls_handshake_failed(std::string_view session_id, std::string_view error) override;
  Awaitable<void> on_request_received(std::string_view session_id, RequestInfo request) override;
  Awaitable<void> on_response_received(std::string_view session_id, ResponseInfo response) override;
  Awaitable<void> on_data_transferred(std::string_view session_id, std::uint64_t bytes_sent,
                                      std::uint64_t bytes_received) override;
  Awaitable<void> on_upstream_timing(std::string_view session_id, std::uint64_t dns_ms, std::uint64_t tcp_ms,
                                     std::optional<DnsResult> dns) override;
  Awaitable<void> on_tls_handshake_start(std::string_view session_id) override;
  Awaitable<void> on_mitm_cert_ready(std::string_view session_id) override;
  Awaitable<void> on_response_timing(std::string_view session_id, std::uint64_t ttfb_ms,
                                     std::uint64_t download_ms) override;
  Awaitable<void> on_server_connected(std::string_view session_id, SocketAddr server_addr,
                                      std::optional<SocketAddr> downstream_proxy_addr) override;
  Awaitable<void> on_alpn_changed(std::string_view session_id, std::string alpn) override;
  Awaitable<void> on_rules_matched(std::string_view session_id, std::vector<rules::MatchedRule> rules) override;

 private:
  utils::Awaitable<void> persist_closed(hooks::ConnectionData& record);
  // A completion's two halves: applied to the stored session, which hands its
  // exchange over to the snapshot (none when the session is not recorded);
  // then announced, counted and queued.
  void complete_session(std::string_view session_id, SessionCompleteInfo completion, const metrics::Timing& timing,
                        PendingCompletion& pending);
  Awaitable<CompletedSessionRecord> settle_session(std::string_view session_id, PendingCompletion& pending);
  // TcpConnected, built only for a subscriber; folded into the store either way.
  void report_tcp_connected(std::string_view session_id, std::uint64_t dns_ms, std::uint64_t connect_duration_ms);
  // The accept's row and ConnectionAccepted, for a record that has its
  // process; moves the record's texts into the event.
  utils::Awaitable<void> finish_accept(hooks::ConnectionData& record);
  // Finishes the accept of a connection whose process lookup was still
  // running, waiting for the lookup; at once when nothing is pending.
  utils::Awaitable<void> settle_accept(std::string_view connection_id);

  // Only keeps the channel open for the recorder's life; publication goes
  // through the persistence record's own sender on the same channel.
  SessionEventSender sender_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::shared_ptr<hooks::SessionDataStore> data_store_;
  std::shared_ptr<const PersistenceHook> persistence_;
  std::shared_ptr<platform::ProcessLookup> process_lookup_;
};

}  // namespace vantrel::core
