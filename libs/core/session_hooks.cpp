#include "core/session_hooks.hpp"

#include "utils/uuid.hpp"

namespace vantrel::core {

std::shared_ptr<SessionHooks> SessionHooks::create(SessionEventSender sender,
                                                   std::shared_ptr<const PersistenceHook> persistence,
                                                   std::shared_ptr<metrics::Metrics> metrics) {
  return std::make_shared<SessionHooks>(std::move(sender), std::move(persistence), std::move(metrics));
}

SessionHooks::SessionHooks(SessionEventSender sender, std::shared_ptr<const PersistenceHook> persistence,
                           std::shared_ptr<metrics::Metrics> metrics)
    : sender_(std::move(sender)), persistence_(std::move(persistence)), metrics_(std::move(metrics)) {}

ProtocolHooks::Awaitable<std::string> SessionHooks::on_connection_accepted(ConnectionAcceptInfo,
                                                                           const metrics::Timing&) {
  co_return utils::uuid_v4();
}

ProtocolHooks::Awaitable<void> SessionHooks::on_connection_closed(std::string_view, CloseReason) { co_return; }

ProtocolHooks::Awaitable<std::string> SessionHooks::on_session_started(SessionStartInfo, const metrics::Timing&) {
  co_return utils::uuid_v4();
}

ProtocolHooks::Awaitable<CompletedSessionRecord> SessionHooks::on_session_completed(std::string_view session_id,
                                                                                    SessionCompleteInfo,
                                                                                    const metrics::Timing&) {
  CompletedSessionRecord record;
  record.id = std::string(session_id);
  co_return record;
}

ProtocolHooks::Awaitable<void> SessionHooks::on_tcp_connected(std::string_view, std::uint64_t, std::uint64_t) {
  co_return;
}
ProtocolHooks::Awaitable<void> SessionHooks::on_proxy_selected(std::string_view, ProxyInfo) { co_return; }
ProtocolHooks::Awaitable<void> SessionHooks::on_tls_handshake_complete(std::string_view, std::string_view, TlsInfo) {
  co_return;
}
ProtocolHooks::Awaitable<void> SessionHooks::on_tls_handshake_failed(std::string_view, std::string_view) { co_return; }
ProtocolHooks::Awaitable<void> SessionHooks::on_request_received(std::string_view, RequestInfo) { co_return; }
ProtocolHooks::Awaitable<void> SessionHooks::on_response_received(std::string_view, ResponseInfo) { co_return; }
ProtocolHooks::Awaitable<void> SessionHooks::on_data_transferred(std::string_view, std::uint64_t, std::uint64_t) {
  co_return;
}
ProtocolHooks::Awaitable<void> SessionHooks::on_upstream_timing(std::string_view, std::uint64_t, std::uint64_t,
                                                                std::optional<DnsResult>) {
  co_return;
}
ProtocolHooks::Awaitable<void> SessionHooks::on_tls_handshake_start(std::string_view) { co_return; }
ProtocolHooks::Awaitable<void> SessionHooks::on_mitm_cert_ready(std::string_view) { co_return; }
ProtocolHooks::Awaitable<void> SessionHooks::on_response_timing(std::string_view, std::uint64_t, std::uint64_t) {
  co_return;
}
ProtocolHooks::Awaitable<void> SessionHooks::on_server_connected(std::string_view, SocketAddr,
                                                                 std::optional<SocketAddr>) {
  co_return;
}
ProtocolHooks::Awaitable<void> SessionHooks::on_alpn_changed(std::string_view, std::string) { co_return; }
ProtocolHooks::Awaitable<void> SessionHooks::on_rules_matched(std::string_view, std::vector<rules::MatchedRule>) {
  co_return;
}

}  // namespace vantrel::core
