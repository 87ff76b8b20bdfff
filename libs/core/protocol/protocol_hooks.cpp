#include "core/protocol/protocol_hooks.hpp"

#include <utility>

namespace vantrel::core {
namespace {

template <class T>
void take_present(std::optional<T>& into, std::optional<T>& from) {
  if (from) into = std::move(from);
}

// The fields a correction holds replace the completion's; the three that
// follow the completion even when absent follow the correction.
void correct(SessionCompleteInfo& c, SessionCompleteInfo& by) {
  take_present(c.response_body_size, by.response_body_size);
  take_present(c.duration_ms, by.duration_ms);
  take_present(c.domain, by.domain);
  take_present(c.protocol, by.protocol);
  take_present(c.method, by.method);
  take_present(c.url, by.url);
  take_present(c.status_code, by.status_code);
  take_present(c.status_message, by.status_message);
  take_present(c.error, by.error);
  take_present(c.error_msg, by.error_msg);
  take_present(c.response_cancelled, by.response_cancelled);
  take_present(c.set_cookies, by.set_cookies);
  take_present(c.client_ip, by.client_ip);
  take_present(c.client_port, by.client_port);
  take_present(c.process_id, by.process_id);
  take_present(c.process_name, by.process_name);
  take_present(c.user_agent, by.user_agent);
  take_present(c.server_addr, by.server_addr);
  take_present(c.downstream_proxy_addr, by.downstream_proxy_addr);
  c.parent_session_id = std::move(by.parent_session_id);
  c.resource_type = std::move(by.resource_type);
  c.stream_id = by.stream_id;
  take_present(c.response_ssl, by.response_ssl);
  take_present(c.request_body_storage, by.request_body_storage);
  take_present(c.response_body_storage, by.response_body_storage);
  take_present(c.request_headers, by.request_headers);
  take_present(c.response_headers, by.response_headers);
}

}  // namespace

ProtocolHooks::Awaitable<void> ProtocolHooks::on_session_completing(std::string_view, SessionCompleteInfo completion,
                                                                    const metrics::Timing& timing,
                                                                    PendingCompletion& pending) {
  pending.completion = std::move(completion);
  pending.timing = timing;
  co_return;
}

ProtocolHooks::Awaitable<CompletedSessionRecord> ProtocolHooks::on_session_completion_sent(
    std::string_view session_id, PendingCompletion& pending, std::uint64_t duration_ms,
    SessionCompleteInfo* correction) {
  SessionCompleteInfo completion = pending.completion ? std::move(*pending.completion) : SessionCompleteInfo{};
  pending.completion.reset();
  if (correction != nullptr) correct(completion, *correction);
  completion.duration_ms = duration_ms;
  auto record = co_await on_session_completed(session_id, std::move(completion), pending.timing);
  co_return record;
}

ProtocolHooks::Awaitable<void> ProtocolHooks::on_session_answered(std::string_view) { co_return; }

}  // namespace vantrel::core
