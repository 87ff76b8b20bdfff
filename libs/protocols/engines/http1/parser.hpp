#pragma once
// HTTP/1 messages as every engine holds them, and the questions the engines ask
// of them: which value a field has, whether and how a body follows, whether the
// connection stays open. Also the merging inserts that fold a field repeated in
// one head into a single map entry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/header_map.hpp"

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

}  // namespace vantrel::protocols::http1
