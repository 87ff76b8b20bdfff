#pragma once
// The engines' reports of a session's progress to the connection's hooks:
// each writes its log line and awaits the hook before the engine goes on, so
// the reports of one session reach the recorder in the order they are made.
// The two message reports build the request and response records from a
// parsed HTTP/1 message and, where the caller holds them, the facts of the
// body it sent or captured.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/protocol/protocol_hooks.hpp"
#include "core/recorder/hook_records.hpp"
#include "protocols/engines/http1/parser.hpp"

namespace vantrel::protocols::http1::hooks {

// What the caller knows of a request body it forwarded.
struct RequestBodySummary {
  std::optional<std::uint64_t> body_size;
  // "memory", or the capture file's name.
  std::optional<std::string> body_storage;
  bool body_truncated = false;
  // A streamed body's capture kept in memory: reported as the body, "memory".
  std::optional<std::vector<std::uint8_t>> captured_body;
};

// What the caller knows of a response body it relayed.
struct ResponseBodySummary {
  std::optional<std::uint64_t> body_size;
  std::optional<std::string> body_storage;
};

// The new session's id.
boost::asio::awaitable<std::string> on_session_started(core::SessionStartInfo start, core::ProtocolHooks& hooks);

boost::asio::awaitable<core::CompletedSessionRecord> on_session_completed(std::string_view session_id,
                                                                          core::SessionCompleteInfo completion,
                                                                          core::ProtocolHooks& hooks);

boost::asio::awaitable<void> on_request_received(std::optional<RequestBodySummary> summary, std::string url,
                                                 core::ProtocolHooks& hooks, std::string_view session_id,
                                                 std::string_view method, const Http1Request& request);

boost::asio::awaitable<void> on_response_received(std::optional<ResponseBodySummary> summary,
                                                  core::ProtocolHooks& hooks, std::string_view session_id,
                                                  const Http1Response& response);

// The records the two reports send.
core::RequestInfo build_request_info(std::optional<RequestBodySummary> summary, std::string url,
                                     std::string_view method, const Http1Request& request);
core::ResponseInfo build_response_info(const std::optional<ResponseBodySummary>& summary,
                                       const Http1Response& response);

// A Content-Length as the records show it: digits, optionally after one "+",
// within 64 bits; the first field of that name in any letter case.
std::optional<std::uint64_t> reported_content_length(const HeaderMap& headers) noexcept;

}  // namespace vantrel::protocols::http1::hooks
