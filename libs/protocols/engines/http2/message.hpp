#pragma once
// The HTTP/2 request and response heads that rule operations and breakpoints
// work on, as the HTTP/2 engine holds them: the method text, the request URI in
// its parts, the status, and the header fields.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::protocols::http2 {

using Body = std::vector<std::uint8_t>;

// Header fields of one HTTP/2 message: lower-case names (HTTP/2 carries no
// other), each value its own field, in the order received or added. Pseudo
// headers are not fields here; they live in the heads below. Linear search
// beats hashing at header counts.
class Http2HeaderMap {
 public:
  using value_type = std::pair<std::string, std::string>;
  using const_iterator = std::vector<value_type>::const_iterator;

  Http2HeaderMap() = default;
  Http2HeaderMap(std::initializer_list<value_type> fields) : fields_(fields) {}

  const_iterator begin() const noexcept { return fields_.begin(); }
  const_iterator end() const noexcept { return fields_.end(); }
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }

  // The first value of `name` (lower case); nullptr when absent.
  const std::string* get(std::string_view name) const noexcept;
  // How many values `name` has.
  std::size_t count(std::string_view name) const noexcept;

  // Adds one more value; `name` must be lower case.
  void append(std::string name, std::string value);
  // Leaves `value` the only value of `name` (lower case): the first field of
  // that name takes it in place, the others go; a new name goes at the end.
  void set(std::string_view name, std::string value);
  // Removes every value of `name` (lower case) and returns the first one.
  std::optional<std::string> remove(std::string_view name);

  friend bool operator==(const Http2HeaderMap&, const Http2HeaderMap&) = default;

 private:
  std::vector<value_type> fields_;
};

// A request URI in the parts HTTP/2 sends as pseudo headers. Either part of
// scheme and authority may be empty (an origin-form URI has neither);
// `path_and_query` is "/" for an absolute URI without a path, and "*" for the
// asterisk form.
struct RequestUri {
  std::string scheme;
  std::string authority;
  std::string path_and_query;

  std::string_view path() const noexcept;
  // The text after the first "?", when there is one.
  std::optional<std::string_view> query() const noexcept;
  // "scheme://authority" followed by the path and query, or the path and query
  // alone when there is no scheme.
  std::string to_string() const;

  friend bool operator==(const RequestUri&, const RequestUri&) = default;
};

// The absolute form ("http://host:8080/p?q"), the origin form ("/p?q") or "*".
// A fragment is dropped. Refused (nullopt): an empty text, the authority form
// (no request but CONNECT may use it, and CONNECT targets are not rewritten),
// raw spaces, controls or non-ASCII bytes, a bad scheme, host or port, and
// user-info in the authority (HTTP/2 forbids it there).
std::optional<RequestUri> parse_request_uri(std::string_view text);

struct Http2RequestHead {
  // The standard methods in capitals; an extension method as received.
  std::string method;
  RequestUri uri;
  Http2HeaderMap headers;

  friend bool operator==(const Http2RequestHead&, const Http2RequestHead&) = default;
};

// HTTP/2 responses have no reason phrase.
struct Http2ResponseHead {
  std::uint16_t status = 200;
  Http2HeaderMap headers;

  friend bool operator==(const Http2ResponseHead&, const Http2ResponseHead&) = default;
};

}  // namespace vantrel::protocols::http2
