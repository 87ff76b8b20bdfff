#pragma once
// HTTP/1 messages as every engine holds them, and the questions the engines ask
// of them: which value a field has, whether and how a body follows, whether the
// connection stays open. Also the merging inserts that fold a field repeated in
// one head into a single map entry, the readers that fill the messages from a
// stream, and the small parsers of the host and port a client names.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "utils/error.hpp"
#include "utils/header_map.hpp"

namespace vantrel::utils {
class EngineStream;
}  // namespace vantrel::utils

namespace vantrel::protocols::http1 {

using utils::HeaderMap;
using Body = std::vector<std::uint8_t>;

struct Http1Request {
  std::string method;  // as received, letter case kept
  std::string target;  // origin, absolute, authority or asterisk form, as received
  std::uint8_t minor_version = 1;
  HeaderMap headers;
  // Absent as the head reader returns it: the body is still on the connection.
  std::optional<Body> body;

  friend bool operator==(const Http1Request&, const Http1Request&) = default;
};

struct Http1Response {
  std::uint16_t status_code = 200;
  std::string reason_phrase;
  std::uint8_t minor_version = 1;
  HeaderMap headers;  // every field but Set-Cookie
  std::vector<std::string> set_cookies;  // one element per Set-Cookie field, in arrival order
  std::optional<Body> body;

  friend bool operator==(const Http1Response&, const Http1Response&) = default;
};

// True when two field names are equal after full Unicode lower-casing. Names
// are ASCII in practice, which takes a path without allocation.
bool header_name_equals(std::string_view a, std::string_view b);

// The value of a field whose name equals `name` ignoring letter case; the first
// such entry when the map holds several spellings.
const std::string* find_header(const HeaderMap& headers, std::string_view name);
inline const std::string* find_header(const Http1Request& r, std::string_view name) {
  return find_header(r.headers, name);
}
inline const std::string* find_header(const Http1Response& r, std::string_view name) {
  return find_header(r.headers, name);
}

// A Transfer-Encoding value mentioning "chunked", in any letter case.
bool is_chunked(const HeaderMap& headers);
inline bool is_chunked(const Http1Request& r) { return is_chunked(r.headers); }
inline bool is_chunked(const Http1Response& r) { return is_chunked(r.headers); }

// A Content-Length value as an unsigned decimal (one leading '+' allowed, no
// white space); absent when missing or not such a number.
std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept;
std::optional<std::uint64_t> content_length(const HeaderMap& headers);
inline std::optional<std::uint64_t> content_length(const Http1Request& r) { return content_length(r.headers); }
inline std::optional<std::uint64_t> content_length(const Http1Response& r) { return content_length(r.headers); }

bool request_keep_alive(const Http1Request& request);
bool response_keep_alive(const Http1Response& response);

// A body follows when a Content-Length field is present (whatever its value)
// or the message is chunked; the method plays no part.
bool request_has_body(const Http1Request& request);
// As for requests, but 1xx, 204 and 304 responses never have one.
bool response_has_body(const Http1Response& response);

// What a merging insert did with a field.
enum class MergeResult : std::uint8_t {
  Inserted,               // a new entry
  Merged,                 // joined to the entry of the same name
  ContentLengthConflict,  // a later Content-Length that differs from the first; dropped
};

// Inserts a field read from a head, or folds it into the entry of exactly the
// same name: Content-Length keeps its first value (a different later one is
// reported, and logged at warning level), Set-Cookie joins with a line feed,
// Cookie with "; " and every other name with ", ".
MergeResult merge_parsed_header_into_map(HeaderMap& headers, std::string name, std::string value);
// The same, with Cookie joined like any other name (", ").
MergeResult merge_header_into_map(HeaderMap& headers, std::string name, std::string value);

// True when the map holds Content-Length values (under any spelling of the
// name) that differ after trimming: a message framed two ways at once.
bool has_conflicting_content_lengths(const HeaderMap& headers);

// ---- Limits ----------------------------------------------------------------

// A head (first line, fields, blank line) must end within this many bytes.
inline constexpr std::size_t kMaxHeadSize = 8192;
// A line taken from the stream by read_line, its CR included.
inline constexpr std::size_t kMaxLineSize = 8192;
// A body held whole in memory; more is BodyTooLarge.
inline constexpr std::uint64_t kMaxBodySize = 10 * 1024 * 1024;

// ---- Readers -----------------------------------------------------------------

// A request head as read from a client, with the bytes that came after it: the
// first bytes of the body, of a pipelined next request, or nothing.
struct Http1RequestHead {
  Http1Request request;
  Body leftover;
};

// Reads one request head. `buffered` holds bytes already taken from the stream
// (the leftover of the previous request once its body is relayed); they are
// the head's first bytes. Sets no time limit: the engines run it under theirs.
boost::asio::awaitable<utils::Result<Http1RequestHead>> read_http1_request_head(utils::EngineStream& stream,
                                                                                 Body buffered = {});

// One line ended by CR LF, without it: taken from `leftover` when it holds the
// whole line, else what it holds and then the stream one byte per read, so
// nothing after the line's LF is taken from the stream.
boost::asio::awaitable<utils::Result<std::string>> read_line(utils::EngineStream& stream, Body& leftover);

struct ResponseReadOptions {
  // The request was HEAD: no body follows, whatever the fields say.
  bool head_request = false;
  // Bytes already taken from the stream (the leftover of an interim response).
  Body buffered;
};

struct Http1ResponseRead {
  Http1Response response;
  std::uint64_t head_ms = 0;   // from the start instant to the parsed head
  std::uint64_t total_ms = 0;  // to the complete body; head_ms when none was read
  // A 1xx other than 101: the final response follows on the same stream,
  // starting with `leftover`.
  bool interim = false;
  // Bytes that arrived after the end of the response.
  Body leftover;
};

// Reads one whole response (head and body, as the head frames it) from a
// destination. Differing Content-Length values are refused; chunked coding
// wins over Content-Length; a body with neither is read until the close.
boost::asio::awaitable<utils::Result<Http1ResponseRead>> read_http1_response(
    utils::EngineStream& stream, std::chrono::steady_clock::time_point start, ResponseReadOptions options = {});

// Decodes a chunked body from bytes fed in pieces of any size; no I/O of its
// own, so the response reader drives it and tests feed it directly. Sizes are
// hexadecimal with optional extensions after ';'; trailers are read up to and
// including the blank line that ends them and dropped.
class ChunkedDecoder {
 public:
  struct Progress {
    std::size_t consumed = 0;  // bytes taken from the front of the input
    bool done = false;         // the body has ended; input past `consumed` is not part of it
  };

  explicit ChunkedDecoder(std::uint64_t limit = kMaxBodySize) noexcept : limit_(limit) {}

  // Appends chunk data to `body`. After an error the decoder must not be fed again.
  utils::Result<Progress> feed(std::span<const std::uint8_t> input, Body& body);
  bool done() const noexcept { return state_ == State::Done; }

  // What it means that the stream ended now, or that reading it failed.
  utils::ProxyError end_of_stream() const;
  utils::ProxyError read_failed(const utils::ProxyError& error) const;

 private:
  enum class State : std::uint8_t { SizeLine, Data, DataEnd, Trailer, Done };

  utils::Result<void> on_line(std::string_view line);

  std::uint64_t limit_;
  std::uint64_t total_ = 0;      // sum of the chunk sizes so far
  std::uint64_t remaining_ = 0;  // data bytes of the current chunk still to come
  std::size_t trailer_bytes_ = 0;
  State state_ = State::SizeLine;
  std::string line_;  // a line split across feeds, CR included
};

}  // namespace vantrel::protocols::http1

// The request-target parsers.
#include "protocols/engines/http1/request_target.hpp"
