#include "protocols/engines/http1/hooks.hpp"

#include <charconv>
#include <memory>
#include <utility>

#include "protocols/engines/http1/logs.hpp"
#include "metrics/timing.hpp"
#include "utils/log.hpp"
#include "utils/stream.hpp"

namespace vantrel::protocols::http1::hooks {
namespace {

using utils::Awaitable;

std::string version_text(std::uint8_t minor_version) { return minor_version == 0 ? "1.0" : "1.1"; }

}  // namespace

std::optional<std::uint64_t> reported_content_length(const HeaderMap& headers) noexcept {
  const std::string* value = find_header(headers, "content-length");
  if (value == nullptr) return std::nullopt;
  std::string_view digits(*value);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

core::RequestInfo build_request_info(std::optional<RequestBodySummary> summary, std::string url,
                                     std::string_view method, const Http1Request& request) {
  core::RequestInfo info;
  info.method = std::string(method);
  info.url = std::move(url);
  info.headers = request.headers;
  info.http_version = version_text(request.minor_version);
  info.content_length = reported_content_length(request.headers);
  info.body_type = core::body_type_from_headers(request.headers);
  const bool has_bytes = request.body && !request.body->empty();
  if (summary) {
    info.body_size = summary->body_size;
    info.body_storage = std::move(summary->body_storage);
    info.body_truncated = summary->body_truncated;
    if (summary->captured_body) {
      info.body_storage = "memory";
      info.body = std::move(*summary->captured_body);
    } else if (has_bytes) {
      if (!info.body_size) info.body_size = request.body->size();
      if (!info.body_storage) info.body_storage = "memory";
      info.body = *request.body;
    }
  } else if (!request.body) {
    info.body_storage = "none";
  } else {
    info.body_size = request.body->size();
    info.body_storage = has_bytes ? "memory" : "none";
    info.body = *request.body;
  }
  return info;
}

core::ResponseInfo build_response_info(const std::optional<ResponseBodySummary>& summary,
                                       const Http1Response& response) {
  core::ResponseInfo info;
  info.status_code = response.status_code;
  info.status_message = response.reason_phrase;
  info.headers = response.headers;
  info.set_cookies = response.set_cookies;
  info.http_version = version_text(response.minor_version);
  info.content_length = reported_content_length(response.headers);
  info.body_type = core::body_type_from_headers(response.headers);
  if (summary) {
    info.body_size = summary->body_size;
    info.body_storage = summary->body_storage;
    info.is_streaming = true;
  } else if (!response.body) {
    info.body_storage = "none";
  } else {
    info.body_size = response.body->size();
    info.body_storage = response.body->empty() ? "none" : "memory";
  }
  if (response.body) info.body = *response.body;
  info.response_cancelled = false;
  return info;
}

Awaitable<std::string> on_session_started(core::SessionStartInfo start, core::ProtocolHooks& hooks) {
  VANTREL_LOG_INFO(hooks_log(), "[钩子触发] on_session_started ConnectionId: {} ParentSessionId:{} {} --------->",
                   start.connection_id, start.parent_session_id ? *start.parent_session_id : "None",
                   core::debug_name(start.phase));
  const metrics::Timing timing{};
  auto id = co_await hooks.on_session_started(std::move(start), timing);
  co_return id;
}

Awaitable<core::CompletedSessionRecord> on_session_completed(std::string_view session_id,
                                                             core::SessionCompleteInfo completion,
                                                             core::ProtocolHooks& hooks) {
  VANTREL_LOG_INFO(hooks_log(), "[钩子触发] on_session_completed ---------------------> : {}", session_id);
  const metrics::Timing timing{};
  auto record = co_await hooks.on_session_completed(session_id, std::move(completion), timing);
  co_return record;
}

Awaitable<void> on_request_received(std::optional<RequestBodySummary> summary, std::string url,
                                    core::ProtocolHooks& hooks, std::string_view session_id, std::string_view method,
                                    const Http1Request& request) {
  core::RequestInfo info = build_request_info(std::move(summary), std::move(url), method, request);
  VANTREL_LOG_INFO(hooks_log(), "[钩子触发] on_request_received ---------------------> : {}", session_id);
  co_await hooks.on_request_received(session_id, std::move(info));
}

Awaitable<void> on_response_received(std::optional<ResponseBodySummary> summary, core::ProtocolHooks& hooks,
                                     std::string_view session_id, const Http1Response& response) {
  VANTREL_LOG_INFO(hooks_log(), "[钩子触发] on_response_received ---------------------> : {}", session_id);
  core::ResponseInfo info = build_response_info(summary, response);
  co_await hooks.on_response_received(session_id, std::move(info));
}

}  // namespace vantrel::protocols::http1::hooks
