// The session recorder: the ProtocolHooks implementation every connection
// reports through. This is its start: it hands out the connection and session
// ids and returns the finished session's record, and holds the services the
// session capture work records through (the persistence record with its event
// sender, and the metrics). Every other report completes at once.
#pragma once

#include <memory>

#include "core/hooks_persistence.hpp"
#include "core/protocol/hooks.hpp"
#include "metrics/metrics.hpp"

namespace vantrel::core {

class SessionHooks final : public ProtocolHooks {
 public:
  static std::shared_ptr<SessionHooks> create(SessionEventSender sender,
                                              std::shared_ptr<const PersistenceHook> persistence,
                                              std::shared_ptr<metrics::Metrics> metrics);

  SessionHooks(SessionEventSender sender, std::shared_ptr<const PersistenceHook> persistence,
               std::shared_ptr<metrics::Metrics> metrics);

  const std::shared_ptr<const PersistenceHook>& persistence() const noexcept { return persistence_; }
  const std::shared_ptr<metrics::Metrics>& metrics() const noexcept { return metrics_; }
  const SessionEventSender& event_sender() const noexcept { return sender_; }

  Awaitable<std::string> on_connection_accepted(ConnectionAcceptInfo connection,
                                                const metrics::Timing& timing) override;
  Awaitable<void> on_connection_closed(std::string_view connection_id, CloseReason reason) override;
  Awaitable<std::string> on_session_started(SessionStartInfo session, const metrics::Timing& timing) override;
  Awaitable<CompletedSessionRecord> on_session_completed(std::string_view session_id, SessionCompleteInfo completion,
                                                         const metrics::Timing& timing) override;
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
  SessionEventSender sender_;
  std::shared_ptr<const PersistenceHook> persistence_;
  std::shared_ptr<metrics::Metrics> metrics_;
};

}  // namespace vantrel::core
