// The readers over a connection's read buffer and stream: request heads from
// clients, lines, and whole responses from destinations. A head is sought in
// the first bytes up to its limit and copied out only once the tokenizer
// has accepted it; whatever arrived after a message stays in the buffer.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "protocols/engines/http1/parser.hpp"
#include "utils/http1_tokenizer.hpp"
#include "utils/stream.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::http1 {
namespace {

namespace tok = utils::http1;
using utils::Awaitable;
using utils::ProxyError;

// Bytes per read while a line, a chunked body or a body up to the close is read.
constexpr std::size_t kBodyReadBlock = 16 * 1024;
constexpr std::size_t kUntilCloseReadSize = 8192;

constexpr std::string_view kConflictingLengths = "Conflicting Content-Length values";

ProxyError bad_request(std::string text) { return ProxyError::invalid_http_request(std::move(text)); }
ProxyError bad_response(std::string text) { return ProxyError::invalid_http_response(std::move(text)); }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Whether the window holds the empty line that ends a head: an LF followed by
// LF or by CR LF, as the tokenizer takes bare LF line ends too. The search
// resumes at `scanned`, left at an LF whose next bytes have not arrived yet.
bool head_ended(std::string_view window, std::size_t& scanned) noexcept {
  std::size_t at = scanned;
  for (;;) {
    const void* lf = at < window.size() ? std::memchr(window.data() + at, '\n', window.size() - at) : nullptr;
    if (lf == nullptr) {
      scanned = window.size();
      return false;
    }
    at = static_cast<std::size_t>(static_cast<const char*>(lf) - window.data());
    const std::string_view next = window.substr(at + 1);
    if (next.starts_with('\n') || next.starts_with("\r\n")) return true;
    if (next.empty() || next == "\r") {
      scanned = at;
      return false;
    }
    ++at;
  }
}

// The first `limit` buffered bytes: all a head may use.
std::string_view head_window(const ReadBuffer& buffer, std::size_t limit) noexcept {
  return buffer.view().substr(0, limit);
}

// Reads until a head's end is in the window. `closed` and `read_failed` give
// the errors of an ended or failed stream.
template <class Closed, class Failed>
Awaitable<utils::Result<void>> fill_head(utils::EngineStream& stream, ReadBuffer& buffer, std::size_t limit,
                                         ProxyError (*refuse)(std::string), Closed closed, Failed read_failed) {
  std::size_t scanned = 0;
  for (;;) {
    const std::string_view window = head_window(buffer, limit);
    if (head_ended(window, scanned)) co_return utils::Result<void>{};
    if (window.size() >= limit) co_return utils::fail(refuse("Headers exceed maximum size"));
    // Never past the head's limit: a body behind a full-sized head stays in the stream.
    auto n = co_await buffer.read_from(stream, limit - window.size());
    if (!n) co_return utils::fail(read_failed(std::move(n).error()));
    if (*n == 0) co_return utils::fail(closed());
  }
}

std::string field_value(std::string_view bytes) { return utils::utf8_lossy(bytes); }

utils::Result<Http1Request> build_request_head(ReadBuffer& buffer) {
  tok::HeaderSlots slots;
  tok::RequestHead head(slots);
  const tok::ParseResult parsed = tok::parse_request(head_window(buffer, kMaxHeadSize), head);
  if (parsed.is_error()) return utils::fail(bad_request(fmt::format("Parse error: {}", parsed.error_text())));
  if (parsed.is_partial()) return utils::fail(bad_request("Incomplete request headers"));
  if (head.method.empty()) return utils::fail(bad_request("Missing method"));
  if (head.target.empty()) return utils::fail(bad_request("Missing URI"));

  Http1Request request;
  request.method.assign(head.method);
  request.target.assign(head.target);
  request.minor_version = head.version;
  request.headers.reserve(head.header_count);
  bool conflict = false;
  std::size_t hosts = 0;
  for (const tok::Header& field : head.headers()) {
    if (utils::eq_ignore_ascii_case(field.name, "host")) ++hosts;
    const MergeResult merged =
        merge_parsed_header_into_map(request.headers, std::string(field.name), field_value(field.value));
    conflict = conflict || merged == MergeResult::ContentLengthConflict;
  }
  // Two Hosts leave the destination to whichever one a reader picks.
  if (hosts > 1) return utils::fail(bad_request("Multiple Host headers"));
  // A message framed two ways is refused: the two readings are how requests are smuggled.
  if (conflict) return utils::fail(bad_request(std::string(kConflictingLengths)));
  auto framing = request_framing(request.headers);
  if (!framing) return utils::fail(std::move(framing).error());
  request.framing = *framing;
  drop_repeated_content_lengths(request.headers);
  buffer.consume(parsed.length);
  return request;
}

utils::Result<void> build_response_head(ReadBuffer& buffer, Http1ResponseRead& out) {
  tok::HeaderSlots slots;
  std::vector<tok::Header> spill;
  tok::ResponseHead head(slots);
  const tok::ParseResult parsed =
      tok::parse_response_any_count(head_window(buffer, kMaxResponseHeadSize), head, spill);
  if (parsed.is_error()) return utils::fail(bad_response(fmt::format("Parse error: {}", parsed.error_text())));
  if (parsed.is_partial()) return utils::fail(bad_response("Incomplete response headers"));

  Http1Response& response = out.response;
  response.reason_phrase.assign(head.reason);
  response.headers.reserve(head.header_count);
  bool conflict = false;
  for (const tok::Header& field : head.headers()) {
    if (utils::eq_ignore_ascii_case(utils::trim(field.name), "set-cookie")) {
      response.set_cookies.push_back(field_value(field.value));
      continue;
    }
    const MergeResult merged =
        merge_parsed_header_into_map(response.headers, std::string(field.name), field_value(field.value));
    conflict = conflict || merged == MergeResult::ContentLengthConflict;
  }
  if (conflict) return utils::fail(bad_response(std::string(kConflictingLengths)));
  response.status_code = head.status;
  response.minor_version = head.version;
  buffer.consume(parsed.length);
  return {};
}

Awaitable<utils::Result<Body>> read_fixed_length_body(utils::EngineStream& stream, ReadBuffer& buffer,
                                                      std::size_t length) {
  const std::size_t held = std::min(length, buffer.size());
  Body body(buffer.data().begin(), buffer.data().begin() + static_cast<std::ptrdiff_t>(held));
  buffer.consume(held);
  if (held < length) {
    // Read exactly: nothing past the body is taken from the stream.
    body.resize(length);
    auto read = co_await stream.read_exact(std::span(body.data() + held, length - held));
    if (!read) co_return utils::fail(bad_response(fmt::format("Failed to read body: {}", read.error().text()))
                                                   .caused_by(read.error()));
  }
  co_return body;
}


Awaitable<utils::Result<Body>> read_body_until_close(utils::EngineStream& stream, ReadBuffer& buffer,
                                                     std::uint64_t limit) {
  Body body(buffer.data().begin(), buffer.data().end());
  buffer.clear();
  if (body.size() > limit) co_return utils::fail(ProxyError::body_too_large(body.size(), limit));
  for (;;) {
    const std::size_t have = body.size();
    body.resize(have + kUntilCloseReadSize);
    auto n = co_await stream.read_some(std::span(body.data() + have, kUntilCloseReadSize));
    // The close is the body's end, with or without the TLS peer's close_notify.
    if (!n && n.error().is_missing_close_notify()) n = std::size_t{0};
    if (!n) co_return utils::fail(bad_response(fmt::format("Failed to read body: {}", n.error().text())).caused_by(n.error()));
    body.resize(have + *n);
    if (*n == 0) co_return body;
    if (body.size() > limit) co_return utils::fail(ProxyError::body_too_large(body.size(), limit));
  }
}

// Reads the body the way the response's framing says; leaves it absent when none follows.
Awaitable<utils::Result<void>> read_response_body(utils::EngineStream& stream, ReadBuffer& buffer,
                                                  Http1Response& response, std::uint64_t limit) {
  utils::Result<Body> body;
  switch (response.framing.kind) {
    case FramingKind::None:
      co_return utils::Result<void>{};
    case FramingKind::Chunked:
      body = co_await read_whole_chunked_body(stream, buffer, limit, kResponseReaderChunkedErrors, kBodyReadBlock);
      break;
    case FramingKind::Length: {
      const std::uint64_t length = response.framing.length;
      if (length > limit) co_return utils::fail(ProxyError::body_too_large(length, limit));
      body = co_await read_fixed_length_body(stream, buffer, static_cast<std::size_t>(length));
      break;
    }
    case FramingKind::UntilClose:
      body = co_await read_body_until_close(stream, buffer, limit);
      break;
  }
  if (!body) co_return utils::fail(std::move(body).error());
  response.body = std::move(*body);
  co_return utils::Result<void>{};
}

}  // namespace

Awaitable<utils::Result<Http1Request>> read_http1_request_head(utils::EngineStream& stream, ReadBuffer& buffer) {
  auto filled = co_await fill_head(
      stream, buffer, kMaxHeadSize, ProxyError::invalid_http_request,
      [] {
        // The client's ordinary end between requests, told from a refused head by its cause.
        return bad_request("Connection closed before headers complete").with_cause(utils::ErrorCause::end_of_stream);
      },
      [](ProxyError e) { return e; });
  if (!filled) co_return utils::fail(std::move(filled).error());
  co_return build_request_head(buffer);
}

Awaitable<utils::Result<Http1Request>> read_next_request_head(utils::EngineStream& stream, ReadBuffer& buffer,
                                                              std::chrono::milliseconds limit) {
  stream.expires_after(limit);
  auto head = co_await read_http1_request_head(stream, buffer);
  stream.expires_never();
  co_return head;
}

Awaitable<utils::Result<std::string>> read_line(utils::EngineStream& stream, ReadBuffer& buffer) {
  std::string line;
  std::size_t scanned = 0;
  for (;;) {
    const std::string_view held = buffer.view();
    const auto end = held.find("\r\n", scanned);
    if (end != std::string_view::npos) {
      if (end + 1 > kMaxLineSize) co_return utils::fail(bad_request("Line too long"));
      line.assign(held.substr(0, end));
      buffer.consume(end + 2);
      break;
    }
    if (held.size() > kMaxLineSize) co_return utils::fail(bad_request("Line too long"));
    // A CR at the end may pair with the next read's LF.
    scanned = held.empty() ? 0 : held.size() - 1;
    auto n = co_await buffer.read_from(stream, kBodyReadBlock);
    if (!n) co_return utils::fail(std::move(n).error());
    if (*n == 0) co_return utils::fail(bad_request("Connection closed while reading line"));
  }
  if (auto valid = utils::validate_utf8(line); !valid) {
    co_return utils::fail(bad_request(fmt::format("Invalid UTF-8 in line: {}", valid.error().to_string())));
  }
  co_return line;
}

Awaitable<utils::Result<Http1ResponseRead>> read_http1_response_head(utils::EngineStream& stream, ReadBuffer& buffer,
                                                                     std::chrono::steady_clock::time_point start,
                                                                     ResponseReadOptions options) {
  Http1ResponseRead out;
  auto filled = co_await fill_head(
      stream, buffer, kMaxResponseHeadSize, ProxyError::invalid_http_response,
      [] { return bad_response("Connection closed before headers complete"); },
      [](ProxyError e) {
        if (e.is_missing_close_notify()) return bad_response("Upstream closed before response headers complete");
        return e;
      });
  if (!filled) co_return utils::fail(std::move(filled).error());
  auto head = build_response_head(buffer, out);
  if (!head) co_return utils::fail(std::move(head).error());
  Http1Response& response = out.response;
  auto framing = response_framing(response.headers, response.status_code, options.head_request);
  if (!framing) co_return utils::fail(std::move(framing).error());
  response.framing = *framing;
  out.head_ms = elapsed_ms(start);
  const auto status = response.status_code;
  out.interim = status >= 100 && status < 200 && status != 101;
  out.total_ms = out.head_ms;
  co_return out;
}

Awaitable<utils::Result<Http1ResponseRead>> read_http1_response(utils::EngineStream& stream, ReadBuffer& buffer,
                                                                std::chrono::steady_clock::time_point start,
                                                                ResponseReadOptions options) {
  auto head = co_await read_http1_response_head(stream, buffer, start, options);
  if (!head) co_return utils::fail(std::move(head).error());
  Http1ResponseRead out = std::move(*head);
  Http1Response& response = out.response;
  auto body = co_await read_response_body(stream, buffer, response, options.body_limit);
  if (!body) co_return utils::fail(std::move(body).error());
  out.total_ms = response.body ? elapsed_ms(start) : out.head_ms;
  co_return out;
}

Awaitable<utils::Result<Body>> read_whole_chunked_body(utils::EngineStream& stream, ReadBuffer& buffer,
                                                       std::uint64_t limit, const ChunkedErrors& errors,
                                                       std::size_t piece) {
  ChunkedDecoder decoder(errors, limit);
  Body body;
  for (;;) {
    while (!buffer.empty()) {
      auto step = decoder.decode(buffer.data());
      if (!step) co_return utils::fail(std::move(step).error());
      body.insert(body.end(), step->data.begin(), step->data.end());
      buffer.consume(step->consumed);
      if (step->done) co_return body;
    }
    auto n = co_await buffer.read_from(stream, piece);
    if (!n) co_return utils::fail(decoder.read_failed(n.error()));
    if (*n == 0) co_return utils::fail(decoder.end_of_stream());
  }
}

}  // namespace vantrel::protocols::http1
