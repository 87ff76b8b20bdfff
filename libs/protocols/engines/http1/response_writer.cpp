#include "protocols/engines/http1/response_writer.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <ranges>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocols/engines/http1/logs.hpp"
#include "protocols/engines/http1/body_relay.hpp"
#include "protocols/engines/http1/header_edit.hpp"
#include "protocols/engines/http1/response_stage.hpp"
#include "rules/rule_outcome.hpp"
#include "utils/debug_format.hpp"
#include "utils/http1_tokenizer.hpp"
#include "utils/log.hpp"
#include "utils/stream.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::http1 {
namespace {

using utils::Awaitable;
using utils::ProxyError;
namespace tok = utils::http1;

bool is_set_cookie(std::string_view name) noexcept { return utils::eq_ignore_ascii_case(name, "set-cookie"); }

// Waits for the limiter to grant the bytes, then writes them whole.
Awaitable<utils::Result<void>> write_line(utils::EngineStream& client, std::optional<net::TokenBucket>& limiter,
                                          const std::string& line, std::string_view label) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  auto written = co_await wait_for_throttle(client, limiter, bytes, label);
  co_return written;
}

// Every line is checked before the first is written, so a refused head leaves
// nothing on the connection. The lines are the fields as they arrived: a
// repeated field goes on as its own lines, in its place, never joined.
utils::Result<void> check_head(const Http1Response& response, const std::vector<std::string>& cookies) {
  const auto refuse = [](std::string text) { return utils::fail(ProxyError::invalid_http_response(std::move(text))); };
  if (!tok::is_valid_field_value(response.reason_phrase)) return refuse("Invalid reason phrase");
  for (const auto& [name, value] : response.headers.raw_fields()) {
    if (!tok::is_valid_field_name(name)) return refuse(fmt::format("Invalid header name: {}", name));
    // A Set-Cookie entry holds one cookie per line, each checked as it stood.
    bool valid = true;
    if (is_set_cookie(name)) {
      for (const auto line : std::views::split(value, '\n')) {
        valid = valid && tok::is_valid_field_value(std::string_view(line.begin(), line.end()));
      }
    } else {
      valid = tok::is_valid_field_value(value);
    }
    if (!valid) return refuse(fmt::format("Invalid value in header {}", name));
  }
  for (const auto& cookie : cookies) {
    if (!tok::is_valid_field_value(cookie)) return refuse("Invalid value in header Set-Cookie");
  }
  return {};
}

void append_status_line(std::string& out, const Http1Response& response) {
  fmt::format_to(std::back_inserter(out), "HTTP/1.{} {} {}\r\n", response.minor_version == 0 ? 0 : 1,
                 response.status_code, response.reason_phrase);
}

// A write that began with the head is named by its first line.
ProxyError status_line_failed(const ProxyError& error) {
  return ProxyError::connection_failed(fmt::format("Failed to write status line: {}", error.text())).caused_by(error);
}

std::string whole_head(const Http1Response& response, const std::vector<std::string>& cookies) {
  std::size_t size = response.reason_phrase.size() + 32;
  for (const auto& [name, value] : response.headers.raw_fields()) size += name.size() + value.size() + 4;
  for (const auto& cookie : cookies) size += cookie.size() + 14;
  std::string head;
  head.reserve(size);
  append_status_line(head, response);
  for (const auto& [name, value] : response.headers.raw_fields()) {
    if (!is_set_cookie(name)) head.append(name).append(": ").append(value).append("\r\n");
  }
  for (const auto& cookie : cookies) head.append("Set-Cookie: ").append(cookie).append("\r\n");
  head.append("\r\n");
  return head;
}

}  // namespace

utils::Result<std::string> response_head_bytes(const Http1Response& response) {
  const std::vector<std::string> cookies = collect_set_cookie_values(response);
  if (auto checked = check_head(response, cookies); !checked) return utils::fail(std::move(checked).error());
  return whole_head(response, cookies);
}

Awaitable<utils::Result<void>> write_response_head(utils::EngineStream& client, const Http1Response& response,
                                                   std::optional<net::TokenBucket>& limiter,
                                                   std::span<const std::uint8_t> first_piece) {
  const std::vector<std::string> cookies = collect_set_cookie_values(response);
  if (auto checked = check_head(response, cookies); !checked) co_return checked;

  // Without a limiter nothing paces the lines: the head, and the body bytes
  // given with it, go out in one gather write, not one small packet per line.
  // A failure is named by its first line.
  if (!limiter) {
    const std::string head = whole_head(response, cookies);
    const std::array pieces{boost::asio::const_buffer(head.data(), head.size()),
                            boost::asio::const_buffer(first_piece.data(), first_piece.size())};
    auto written = co_await client.write_all(
        std::span<const boost::asio::const_buffer>(pieces.data(), first_piece.empty() ? 1 : 2));
    if (!written) co_return utils::fail(status_line_failed(written.error()));
    co_return utils::Result<void>{};
  }

  // Each line waits for its own allowance: one small buffer, reused.
  std::string line;
  append_status_line(line, response);
  auto written = co_await write_line(client, limiter, line, "status line");
  if (!written) co_return written;
  for (const auto& [name, value] : response.headers.raw_fields()) {
    if (is_set_cookie(name)) continue;
    line.clear();
    line.append(name).append(": ").append(value).append("\r\n");
    written = co_await write_line(client, limiter, line, "header");
    if (!written) co_return written;
  }
  for (const auto& cookie : cookies) {
    line.clear();
    line.append("Set-Cookie: ").append(cookie).append("\r\n");
    written = co_await write_line(client, limiter, line, "header");
    if (!written) co_return written;
  }
  line.assign("\r\n");
  written = co_await write_line(client, limiter, line, "header terminator");
  if (!written || first_piece.empty()) co_return written;
  co_return co_await wait_for_throttle(client, limiter, first_piece, "body data");
}

std::optional<rules::ThrottleConfig> effective_throttle_config(
    const std::optional<rules::ThrottleConfig>& rule_throttle,
    const std::optional<rules::RateLimitStoreConfig>& snapshot) {
  // Limits come with the connection; a state that was given none has none.
  const rules::RateLimitStoreConfig limits = snapshot.value_or(rules::RateLimitStoreConfig{});
  const auto presets = rules::ThrottleConfig::from_speed_limits(limits.request_speed, limits.response_speed);
  if (!presets.limits_anything()) return rule_throttle;
  if (!rule_throttle) return presets;
  return rules::ThrottleConfig::merge(*rule_throttle, presets);
}

Awaitable<utils::Result<void>> write_response_with_throttle(utils::EngineStream& client, Http1Response& response,
                                                            const ExchangeRuleState& state, net::ThrottleClock& clock) {
  auto staged = co_await send_synthetic_response(response, state);
  if (!staged) co_return staged;
  co_return co_await write_paced_response(client, response, state, clock);
}

Awaitable<utils::Result<std::optional<std::string>>> stage_response(Http1Response& response,
                                                                    const ExchangeRuleState& state,
                                                                    net::ThrottleClock& clock) {
  auto staged = co_await send_synthetic_response(response, state);
  if (!staged) co_return utils::fail(std::move(staged).error());
  if (net::response_token_bucket(state.effective_throttle(), clock)) co_return std::optional<std::string>();
  auto head = response_head_bytes(response);
  if (!head) co_return utils::fail(std::move(head).error());
  co_return std::optional<std::string>(std::move(*head));
}

Awaitable<utils::Result<void>> write_staged_response(utils::EngineStream& client, std::string_view head,
                                                     const std::optional<Body>& body, StagedPart part) {
  const auto bytes = body ? std::span<const std::uint8_t>(*body) : std::span<const std::uint8_t>();
  // The last piece of the body is the tail; a body no larger holds the head back with it.
  const std::size_t tail = std::min(bytes.size(), kRelayPieceSize);
  const auto lead = bytes.first(bytes.size() - tail);
  std::optional<net::TokenBucket> unpaced;
  if (part == StagedPart::Lead) {
    if (lead.empty()) co_return utils::Result<void>{};
    auto written = co_await client.write_all(head);
    if (!written) co_return utils::fail(status_line_failed(written.error()));
    co_return co_await throttle_if_configured(client, unpaced, lead, "response body");
  }
  if (!lead.empty()) {
    auto written = co_await throttle_if_configured(client, unpaced, bytes.last(tail), "response body");
    if (!written) co_return written;
  } else {
    const std::array pieces{boost::asio::const_buffer(head.data(), head.size()),
                            boost::asio::const_buffer(bytes.data(), bytes.size())};
    const std::size_t count = bytes.empty() ? 1 : 2;
    auto written = co_await client.write_all(std::span<const boost::asio::const_buffer>(pieces.data(), count));
    if (!written) co_return utils::fail(status_line_failed(written.error()));
  }
  co_return co_await flush_response(client);
}

Awaitable<utils::Result<void>> write_paced_response(utils::EngineStream& client, const Http1Response& response,
                                                    const ExchangeRuleState& state, net::ThrottleClock& clock) {
  const auto throttle = state.effective_throttle();
  std::optional<net::TokenBucket> limiter = net::response_token_bucket(throttle, clock);
  auto head = co_await write_response_head(client, response, limiter);
  if (!head) co_return head;
  if (client.tls_details() != nullptr) {
    VANTREL_LOG_INFO(helper_log(), "响应限速配置 adapter streaming {}", utils::debug::to_string(throttle));
  } else {
    VANTREL_LOG_INFO(helper_log(), "响应限速配置 {}", utils::debug::to_string(throttle));
  }
  if (response.body) {
    auto written = co_await throttle_if_configured(client, limiter, *response.body, "response body");
    if (!written) co_return written;
  }
  auto flushed = co_await flush_response(client);
  co_return flushed;
}

Awaitable<utils::Result<void>> flush_response(utils::EngineStream& client) {
  auto flushed = co_await client.flush();
  if (!flushed) {
    co_return utils::fail(
        ProxyError::connection_failed(fmt::format("Failed to flush response: {}", flushed.error().text()))
            .caused_by(flushed.error()));
  }
  co_return utils::Result<void>{};
}

}  // namespace vantrel::protocols::http1
