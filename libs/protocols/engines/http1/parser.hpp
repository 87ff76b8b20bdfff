#pragma once
// HTTP/1 messages as every engine holds them, and the questions the engines ask
// of them: which value a field has, whether and how a body follows, whether the
// connection stays open. Also the merging inserts that fold a field repeated in
// one head into a single map entry, the readers that fill the messages from a
// connection's read buffer and stream, and the small parsers of the host and
// port a client names.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocols/engines/http1/chunked.hpp"
#include "protocols/engines/http1/framing.hpp"
#include "utils/error.hpp"
#include "utils/header_map.hpp"
#include "utils/stream_buffer.hpp"

namespace vantrel::utils {
class EngineStream;
}  // namespace vantrel::utils

namespace vantrel::protocols::http1 {

using utils::HeaderMap;
using utils::ReadBuffer;
using Body = std::vector<std::uint8_t>;

struct Http1Request {
  std::string method;  // as received, letter case kept
  std::string target;  // origin, absolute, authority or asterisk form, as received
  std::uint8_t minor_version = 1;
  HeaderMap headers;
  // Absent as the head reader returns it: the body is still on the connection.
  std::optional<Body> body;
  // How the body is delimited, decided by the head reader from the fields it
  // read; whoever builds a request or changes its framing fields sets it.
  BodyFraming framing;

  friend bool operator==(const Http1Request&, const Http1Request&) = default;
};

struct Http1Response {
  std::uint16_t status_code = 200;
  std::string reason_phrase;
  std::uint8_t minor_version = 1;
  HeaderMap headers;  // every field but Set-Cookie
  std::vector<std::string> set_cookies;  // one element per Set-Cookie field, in arrival order
  std::optional<Body> body;
  // As for requests: decided by the response reader.
  BodyFraming framing;

  friend bool operator==(const Http1Response&, const Http1Response&) = default;
};

// True when two field names are equal after full Unicode lower-casing. Names
// are ASCII in practice, which takes a path without allocation. Framing never
// uses it: its names and tokens compare as ASCII only.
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

// The framing questions, answered from the fields by the rules of framing.hpp.

// The Transfer-Encoding list (every spelling of the name) ends in exactly
// "chunked", ASCII letter case ignored.
bool is_chunked(const HeaderMap& headers);
inline bool is_chunked(const Http1Request& r) { return is_chunked(r.headers); }
inline bool is_chunked(const Http1Response& r) { return is_chunked(r.headers); }

// The Content-Length when every Content-Length field holds the same valid
// value (1*DIGIT within 63 bits); absent otherwise.
std::optional<std::uint64_t> content_length(const HeaderMap& headers);
inline std::optional<std::uint64_t> content_length(const Http1Request& r) { return content_length(r.headers); }
inline std::optional<std::uint64_t> content_length(const Http1Response& r) { return content_length(r.headers); }

bool request_keep_alive(const Http1Request& request);
bool response_keep_alive(const Http1Response& response);

// A body follows when a Content-Length (whatever its value) or a
// Transfer-Encoding field is present; the method plays no part. A request
// whose framing is invalid counts as having one: what follows its head is
// never a next request.
bool request_has_body(const Http1Request& request);
// 1xx, 204 and 304 responses never have one; every other response does (up to
// the close when no field frames it).
bool response_has_body(const Http1Response& response);

// What a merging insert did with a field.
enum class MergeResult : std::uint8_t {
  Inserted,               // a new entry
  Merged,                 // joined to the entry of the same name
  ContentLengthConflict,  // a later Content-Length that differs from the first; dropped
};

// Inserts a field read from a head, or folds it into the entry of exactly the
// same name: Content-Length keeps its first value (a different later one is
// reported, and logged at warning level; SP and HTAB around the values do not
// count), Set-Cookie joins with a line feed, Cookie with "; " and every other
// name with ", ".
MergeResult merge_parsed_header_into_map(HeaderMap& headers, std::string name, std::string value);
// The same, with Cookie joined like any other name (", ").
MergeResult merge_header_into_map(HeaderMap& headers, std::string name, std::string value);

// True when the map holds Content-Length values (under any ASCII spelling of
// the name) that differ after trimming SP and HTAB: a message framed two ways.
bool has_conflicting_content_lengths(const HeaderMap& headers);

// ---- Limits ----------------------------------------------------------------

// A request head (first line, fields, blank line) must end within this many bytes.
inline constexpr std::size_t kMaxHeadSize = 8192;
// A destination's response head, on every road: what the proxy announces to
// h2 destinations as the header list it takes (an h2 head converted to
// HTTP/1.1 text is never longer than its list size), with no limit of its own
// on a line or on the number of fields.
inline constexpr std::size_t kMaxResponseHeadSize = 64 * 1024;
// A line taken by read_line, its CR included.
inline constexpr std::size_t kMaxLineSize = 8192;
// A body held whole in memory; more is BodyTooLarge.
inline constexpr std::uint64_t kMaxBodySize = 10 * 1024 * 1024;

// ---- Readers -----------------------------------------------------------------
//
// Every reader takes the connection's read buffer: bytes already read sit at
// its front and are used first, reads append to it, a reader consumes from the
// front exactly the bytes of what it returns, and whatever arrived after that
// (a body's first bytes, a pipelined request, the next response) stays for
// the next reader on the connection.

// Reads one request head, ended by an empty line (CR LF or bare LF line ends).
// Only the first kMaxHeadSize buffered bytes count: no read takes the buffer
// past them while the head is sought. Checks the framing (refusing what
// request_framing refuses, and more than one Host field) and stores it on the
// request; identical repeated Content-Lengths become one field. Sets no time
// limit: the engines run it under theirs.
boost::asio::awaitable<utils::Result<Http1Request>> read_http1_request_head(utils::EngineStream& stream,
                                                                             ReadBuffer& buffer);

// A request loop's wait for its next head: read_http1_request_head bounded as
// a whole by kRequestHeadDeadline (bytes arriving do not extend it); a wait
// that runs out fails with a timed-out cause. `limit` replaces it where a
// loop is given another.
inline constexpr std::chrono::seconds kRequestHeadDeadline{60};
boost::asio::awaitable<utils::Result<Http1Request>> read_next_request_head(
    utils::EngineStream& stream, ReadBuffer& buffer,
    std::chrono::milliseconds limit = std::chrono::milliseconds(kRequestHeadDeadline));

// The longest a request body may pause: each read of it must bring bytes
// within this time, or the exchange ends (a stalled upload would otherwise
// hold the client's and the destination's connections for ever).
inline constexpr std::chrono::seconds kRequestBodyIdleLimit{60};

// One line ended by CR LF, without it (a bare LF stays in the line); at most
// kMaxLineSize bytes with its CR. Reads through the buffer, so bytes after
// the line stay buffered for the caller.
boost::asio::awaitable<utils::Result<std::string>> read_line(utils::EngineStream& stream, ReadBuffer& buffer);

// A whole chunked body through the one decoder: at most `limit` body bytes,
// read in pieces of at most `piece` bytes, with the caller's error texts. The
// bytes after the body's end stay in the buffer.
boost::asio::awaitable<utils::Result<Body>> read_whole_chunked_body(utils::EngineStream& stream, ReadBuffer& buffer,
                                                                    std::uint64_t limit, const ChunkedErrors& errors,
                                                                    std::size_t piece);

struct ResponseReadOptions {
  // The request was HEAD: no body follows, whatever the fields say.
  bool head_request = false;
  // The most body bytes read whole; more is BodyTooLarge.
  std::uint64_t body_limit = kMaxBodySize;
};

struct Http1ResponseRead {
  Http1Response response;
  std::uint64_t head_ms = 0;   // from the start instant to the parsed head
  std::uint64_t total_ms = 0;  // to the complete body; head_ms when none was read
  // A 1xx other than 101: the final response follows on the same stream,
  // starting in the buffer.
  bool interim = false;
};

// Reads one response head (at most kMaxResponseHeadSize bytes) from a
// destination and decides its framing; the
// body stays on the stream, its first bytes at the front of the buffer.
// total_ms is head_ms.
boost::asio::awaitable<utils::Result<Http1ResponseRead>> read_http1_response_head(
    utils::EngineStream& stream, ReadBuffer& buffer, std::chrono::steady_clock::time_point start,
    ResponseReadOptions options = {});

// Reads one whole response (head and body, as response_framing frames it)
// from a destination.
boost::asio::awaitable<utils::Result<Http1ResponseRead>> read_http1_response(
    utils::EngineStream& stream, ReadBuffer& buffer, std::chrono::steady_clock::time_point start,
    ResponseReadOptions options = {});

}  // namespace vantrel::protocols::http1

// The request-target parsers.
#include "protocols/engines/http1/request_target.hpp"
