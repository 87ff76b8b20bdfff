#include "protocols/engines/http1/request_head_writer.hpp"

#include <fmt/format.h>

#include "protocols/engines/http1/body_relay.hpp"
#include "utils/stream.hpp"

#include "utils/http1_tokenizer.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::http1 {
namespace {

using utils::Awaitable;
using utils::ProxyError;
using utils::Result;
namespace tok = utils::http1;

bool valid_target(std::string_view target) noexcept {
  if (target.empty()) return false;
  for (const char c : target) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// Calls `f` with each line the entry is written as: one per cookie of a
// Set-Cookie entry, the whole value otherwise.
template <class F>
void for_each_line(std::string_view name, std::string_view value, F f) {
  if (!utils::eq_ignore_ascii_case(name, "set-cookie")) {
    f(value);
    return;
  }
  for (;;) {
    const auto lf = value.find('\n');
    f(value.substr(0, lf));
    if (lf == std::string_view::npos) return;
    value.remove_prefix(lf + 1);
  }
}

}  // namespace

utils::Result<void> write_request_head(const Http1Request& request, std::string& out) {
  if (!tok::is_valid_field_name(request.method)) {
    return utils::fail(ProxyError::invalid_http_request(fmt::format("Invalid method: {}", request.method)));
  }
  if (!valid_target(request.target)) {
    return utils::fail(ProxyError::invalid_http_request(fmt::format("Invalid request target: {}", request.target)));
  }
  // The fields as they arrived: a repeated field goes on as its own lines, in
  // its place, never joined.
  std::size_t size = request.method.size() + request.target.size() + 14;
  for (const auto& [name, value] : request.headers.raw_fields()) {
    if (!tok::is_valid_field_name(name)) {
      return utils::fail(ProxyError::invalid_http_request(fmt::format("Invalid header name: {}", name)));
    }
    // The line feeds of a Set-Cookie entry separate its cookies; each cookie is checked alone.
    bool valid = true;
    for_each_line(name, value, [&valid](std::string_view line) { valid = valid && tok::is_valid_field_value(line); });
    if (!valid) {
      return utils::fail(ProxyError::invalid_http_request(fmt::format("Invalid value in header {}", name)));
    }
    size += name.size() + value.size() + 4;
  }

  out.reserve(out.size() + size);
  out.append(request.method);
  out.push_back(' ');
  out.append(request.target);
  out.append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : request.headers.raw_fields()) {
    for_each_line(name, value, [&out, name](std::string_view line) { append_field(out, name, line); });
  }
  out.append("\r\n");
  return {};
}

Awaitable<Result<void>> flush_request(utils::EngineStream& upstream) {
  auto flushed = co_await upstream.flush();
  if (!flushed) {
    co_return utils::fail(
        ProxyError::connection_failed(fmt::format("Failed to flush request: {}", flushed.error().text()))
            .caused_by(flushed.error()));
  }
  co_return Result<void>{};
}

Awaitable<Result<void>> send_request_head(utils::EngineStream& upstream, const std::string& head,
                                          std::optional<net::TokenBucket>& limiter) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(head.data());
  if (!limiter) {
    auto written = co_await wait_for_throttle(upstream, limiter, std::span(bytes, head.size()), "request line");
    // A head that could not be written never reached the destination: the
    // request may go again on another connection.
    if (!written) co_return utils::fail(std::move(written).error().in_head_write());
    co_return written;
  }
  std::size_t start = 0;
  while (start < head.size()) {
    // The writer ends every line with CR LF and lets none into a value.
    const std::size_t crlf = head.find("\r\n", start);
    const std::size_t end = crlf == std::string::npos ? head.size() : crlf + 2;
    const std::string_view label = start == 0 ? "request line" : end == head.size() ? "header terminator" : "header";
    auto written = co_await wait_for_throttle(upstream, limiter, std::span(bytes + start, end - start), label);
    if (!written) co_return utils::fail(std::move(written).error().in_head_write());
    start = end;
  }
  co_return Result<void>{};
}

}  // namespace vantrel::protocols::http1
