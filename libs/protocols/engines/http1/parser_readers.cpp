// The readers over a stream: request heads from clients, lines, and whole
// responses from destinations. Heads are sought in one 8192-byte buffer and
// copied out only once the tokenizer has accepted them; whatever arrived after
// a message goes back to the caller as its leftover.
#include <algorithm>
#include <cstring>
#include <memory>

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

// Bytes per read while a chunked body or a body up to the close is read.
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

// The bytes of one head while it is sought. Reads go into its free space, so
// no more than kMaxHeadSize bytes are ever read for a head; bytes handed in
// from an earlier read come first and may exceed that (only the first
// kMaxHeadSize count).
class HeadBuffer {
 public:
  explicit HeadBuffer(const Body& buffered)
      : capacity_(std::max(kMaxHeadSize, buffered.size())),
        data_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_)),
        size_(buffered.size()) {
    if (size_ != 0) std::memcpy(data_.get(), buffered.data(), size_);
  }

  bool full() const noexcept { return size_ >= kMaxHeadSize; }
  std::span<std::uint8_t> free_space() noexcept { return {data_.get() + size_, kMaxHeadSize - size_}; }
  void commit(std::size_t n) noexcept { size_ += n; }

  // Whether CR LF CR LF lies in the window. Only that ends a head for this
  // test; the search goes on from where the previous one stopped.
  bool head_ended() noexcept {
    const std::string_view w = window();
    const std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
    scanned_ = w.size();
    return w.find("\r\n\r\n", from) != std::string_view::npos;
  }

  // What the tokenizer is given: the first kMaxHeadSize bytes at most.
  std::string_view window() const noexcept {
    return {reinterpret_cast<const char*>(data_.get()), std::min(size_, kMaxHeadSize)};
  }
  Body after(std::size_t head_length) const { return Body(data_.get() + head_length, data_.get() + size_); }

 private:
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_;
  std::size_t scanned_ = 0;
};

std::string field_value(std::string_view bytes) { return utils::utf8_lossy(bytes); }

utils::Result<Http1RequestHead> build_request_head(const HeadBuffer& buffer) {
  tok::HeaderSlots slots;
  tok::RequestHead head(slots);
  const tok::ParseResult parsed = tok::parse_request(buffer.window(), head);
  if (parsed.is_error()) return utils::fail(bad_request(fmt::format("Parse error: {}", parsed.error_text())));
  if (parsed.is_partial()) return utils::fail(bad_request("Incomplete request headers"));
  if (head.method.empty()) return utils::fail(bad_request("Missing method"));
  if (head.target.empty()) return utils::fail(bad_request("Missing URI"));

  Http1RequestHead out;
  Http1Request& request = out.request;
  request.method.assign(head.method);
  request.target.assign(head.target);
  request.minor_version = head.version;
  request.headers.reserve(head.header_count);
  bool conflict = false;
  for (const tok::Header& field : head.headers()) {
    const MergeResult merged =
        merge_parsed_header_into_map(request.headers, std::string(field.name), field_value(field.value));
    conflict = conflict || merged == MergeResult::ContentLengthConflict;
  }
  // A message framed two ways is refused: the two readings are how requests are smuggled.
  if (conflict || has_conflicting_content_lengths(request.headers)) {
    return utils::fail(bad_request(std::string(kConflictingLengths)));
  }
  out.leftover = buffer.after(parsed.length);
  return out;
}

utils::Result<void> build_response_head(const HeadBuffer& buffer, Http1ResponseRead& out) {
  tok::HeaderSlots slots;
  tok::ResponseHead head(slots);
  const tok::ParseResult parsed = tok::parse_response(buffer.window(), head);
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
  if (conflict || has_conflicting_content_lengths(response.headers)) {
    return utils::fail(bad_response(std::string(kConflictingLengths)));
  }
  response.status_code = head.status;
  response.minor_version = head.version;
  out.leftover = buffer.after(parsed.length);
  return {};
}

Awaitable<utils::Result<void>> read_response_head(utils::EngineStream& stream, Body buffered,
                                                  Http1ResponseRead& out) {
  HeadBuffer buffer(buffered);
  buffered = Body();
  while (!buffer.head_ended()) {
    if (buffer.full()) co_return utils::fail(bad_response("Headers exceed maximum size"));
    auto n = co_await stream.read_some(buffer.free_space());
    if (!n) {
      if (n.error().is_missing_close_notify()) {
        co_return utils::fail(bad_response("Upstream closed before response headers complete"));
      }
      co_return utils::fail(std::move(n).error());
    }
    if (*n == 0) co_return utils::fail(bad_response("Connection closed before headers complete"));
    buffer.commit(*n);
  }
  co_return build_response_head(buffer, out);
}

// Takes up to `n` bytes from the front of the leftover.
void take_front(Body& leftover, Body& body, std::size_t n) {
  const auto take = static_cast<std::ptrdiff_t>(std::min(n, leftover.size()));
  body.insert(body.end(), leftover.begin(), leftover.begin() + take);
  leftover.erase(leftover.begin(), leftover.begin() + take);
}

Awaitable<utils::Result<Body>> read_fixed_length_body(utils::EngineStream& stream, Body& leftover,
                                                      std::size_t length) {
  Body body;
  body.reserve(length);
  take_front(leftover, body, length);
  const std::size_t have = body.size();
  if (have < length) {
    body.resize(length);
    auto read = co_await stream.read_exact(std::span(body.data() + have, length - have));
    if (!read) co_return utils::fail(bad_request(fmt::format("Failed to read body: {}", read.error().text())));
  }
  co_return body;
}

Awaitable<utils::Result<Body>> read_chunked_body(utils::EngineStream& stream, Body& leftover,
                                                 std::uint64_t limit) {
  ChunkedDecoder decoder(limit);
  Body body;
  auto fed = decoder.feed(leftover, body);
  if (!fed) co_return utils::fail(std::move(fed).error());
  if (fed->done) {
    leftover.erase(leftover.begin(), leftover.begin() + static_cast<std::ptrdiff_t>(fed->consumed));
    co_return body;
  }
  // Everything buffered was body; the leftover's storage becomes the read block.
  leftover.resize(kBodyReadBlock);
  for (;;) {
    auto n = co_await stream.read_some(leftover);
    if (!n) co_return utils::fail(decoder.read_failed(n.error()));
    if (*n == 0) co_return utils::fail(decoder.end_of_stream());
    fed = decoder.feed(std::span(leftover.data(), *n), body);
    if (!fed) co_return utils::fail(std::move(fed).error());
    if (fed->done) {
      // What came after the body's end stays for the caller.
      leftover.resize(*n);
      leftover.erase(leftover.begin(), leftover.begin() + static_cast<std::ptrdiff_t>(fed->consumed));
      co_return body;
    }
  }
}

Awaitable<utils::Result<Body>> read_body_until_close(utils::EngineStream& stream, Body& leftover,
                                                     std::uint64_t limit) {
  Body body = std::move(leftover);
  leftover.clear();
  for (;;) {
    const std::size_t have = body.size();
    body.resize(have + kUntilCloseReadSize);
    auto n = co_await stream.read_some(std::span(body.data() + have, kUntilCloseReadSize));
    if (!n) co_return utils::fail(bad_response(fmt::format("Failed to read body: {}", n.error().text())));
    body.resize(have + *n);
    if (*n == 0) co_return body;
    if (body.size() > limit) co_return utils::fail(ProxyError::body_too_large(body.size(), limit));
  }
}

// Chooses the framing and reads the body; leaves it absent when none follows.
Awaitable<utils::Result<void>> read_response_body(utils::EngineStream& stream, Http1ResponseRead& out,
                                                  bool head_request) {
  Http1Response& response = out.response;
  const auto status = response.status_code;
  if (head_request || status < 200 || status == 204 || status == 304) co_return utils::Result<void>{};

  utils::Result<Body> body;
  if (is_chunked(response)) {
    // Transfer-Encoding wins over Content-Length.
    body = co_await read_chunked_body(stream, out.leftover, kMaxBodySize);
  } else if (find_header(response, "content-length") != nullptr) {
    const auto length = content_length(response);
    if (length) {
      if (*length > kMaxBodySize) co_return utils::fail(ProxyError::body_too_large(*length, kMaxBodySize));
      body = co_await read_fixed_length_body(stream, out.leftover, static_cast<std::size_t>(*length));
    } else if (response_keep_alive(response)) {
      body = Body();
    } else {
      body = co_await read_body_until_close(stream, out.leftover, kMaxBodySize);
    }
  } else {
    // Neither length nor chunks: the body runs to the close.
    body = co_await read_body_until_close(stream, out.leftover, kMaxBodySize);
  }
  if (!body) co_return utils::fail(std::move(body).error());
  response.body = std::move(*body);
  co_return utils::Result<void>{};
}

}  // namespace

Awaitable<utils::Result<Http1RequestHead>> read_http1_request_head(utils::EngineStream& stream, Body buffered) {
  HeadBuffer buffer(buffered);
  buffered = Body();
  while (!buffer.head_ended()) {
    if (buffer.full()) co_return utils::fail(bad_request("Headers exceed maximum size"));
    auto n = co_await stream.read_some(buffer.free_space());
    if (!n) co_return utils::fail(std::move(n).error());
    if (*n == 0) co_return utils::fail(bad_request("Connection closed before headers complete"));
    buffer.commit(*n);
  }
  co_return build_request_head(buffer);
}

Awaitable<utils::Result<std::string>> read_line(utils::EngineStream& stream, Body& leftover) {
  std::string line;
  bool complete = false;
  if (leftover.size() >= 2) {
    const std::string_view held(reinterpret_cast<const char*>(leftover.data()), leftover.size());
    const auto end = held.find("\r\n");
    if (end != std::string_view::npos) {
      line.assign(held.substr(0, end));
      leftover.erase(leftover.begin(), leftover.begin() + static_cast<std::ptrdiff_t>(end + 2));
      complete = true;
    }
  }
  if (!complete) {
    line.assign(leftover.begin(), leftover.end());
    leftover.clear();
    // One byte per read: what follows the line stays in the stream for the
    // exact reads of the caller.
    std::uint8_t byte = 0;
    for (;;) {
      auto n = co_await stream.read_some(std::span(&byte, 1));
      if (!n) co_return utils::fail(std::move(n).error());
      if (*n == 0) co_return utils::fail(bad_request("Connection closed while reading line"));
      if (byte == '\n' && !line.empty() && line.back() == '\r') {
        line.pop_back();
        break;
      }
      line.push_back(static_cast<char>(byte));
      if (line.size() > kMaxLineSize) co_return utils::fail(bad_request("Line too long"));
    }
  }
  if (auto valid = utils::validate_utf8(line); !valid) {
    co_return utils::fail(bad_request(fmt::format("Invalid UTF-8 in line: {}", valid.error().to_string())));
  }
  co_return line;
}

Awaitable<utils::Result<Http1ResponseRead>> read_http1_response(utils::EngineStream& stream,
                                                                std::chrono::steady_clock::time_point start,
                                                                ResponseReadOptions options) {
  Http1ResponseRead out;
  auto head = co_await read_response_head(stream, std::move(options.buffered), out);
  if (!head) co_return utils::fail(std::move(head).error());
  out.head_ms = elapsed_ms(start);
  const auto status = out.response.status_code;
  out.interim = status >= 100 && status < 200 && status != 101;

  auto body = co_await read_response_body(stream, out, options.head_request);
  if (!body) co_return utils::fail(std::move(body).error());
  out.total_ms = out.response.body ? elapsed_ms(start) : out.head_ms;
  co_return out;
}

}  // namespace vantrel::protocols::http1
