// Splits a buffered HTTP/1 request or response head into its first line and its
// header fields. Pure and strict: one pass over the bytes, no allocation, no
// state between calls; names, values and the line's parts are views into the
// caller's bytes and live as long as they do.
//
// The tokenizer has no length limit of its own: the readers stop buffering at
// their head limit and hand over at most that, so a head is never scanned
// unbounded.
//
// Strict rules, for requests and responses alike:
// - empty lines (CR LF or LF) ahead of the first line are skipped;
// - a line ends with CR LF or a bare LF; a CR not followed by LF is
//   "invalid new line";
// - request line: token SP target SP version, single spaces; the method is a
//   token and the target any byte but SP, controls and DEL (raw UTF-8 paths
//   pass as sent), else "invalid token";
// - status line: version SP three digits, then SP and a reason phrase (HTAB,
//   SP, visible ASCII, bytes >= 0x80) or the line end; else
//   "invalid response status";
// - the version is exactly HTTP/1.0 or HTTP/1.1 and is followed by its
//   separator (the line end, or SP in a status line), else
//   "invalid HTTP version";
// - a field is token ":" OWS value OWS; no space before the colon and no line
//   folding (a line starting with SP or HTAB), else "invalid header name";
//   value bytes are HTAB, SP, visible ASCII and bytes >= 0x80, else
//   "invalid header value"; the value is trimmed of SP and HTAB at both ends;
// - a field that finds every slot taken is "too many headers".
//
// Partial means the bytes end before the head does with nothing wrong so far;
// an error in the bytes present is reported even when the head is incomplete.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::utils::http1 {

// The slots the readers give the tokenizer for one head.
inline constexpr std::size_t kMaxHeaders = 64;

struct Header {
  std::string_view name;
  std::string_view value;
};

using HeaderSlots = std::array<Header, kMaxHeaders>;

enum class ParseError : std::uint8_t {
  InvalidToken,
  InvalidHeaderName,
  InvalidHeaderValue,
  InvalidNewLine,
  InvalidVersion,
  InvalidStatus,
  TooManyHeaders,
};

// The error's text as users see it inside "Parse error: ..." messages.
std::string_view error_text(ParseError error) noexcept;

enum class ParseStatus : std::uint8_t { Partial, Complete, Error };

struct ParseResult {
  ParseStatus status = ParseStatus::Partial;
  ParseError error = ParseError::InvalidToken;  // meaningful when status is Error
  std::size_t length = 0;                       // Complete: bytes of the head, its empty line included

  static constexpr ParseResult partial() noexcept { return {}; }
  static constexpr ParseResult complete(std::size_t n) noexcept { return {ParseStatus::Complete, {}, n}; }
  static constexpr ParseResult failed(ParseError e) noexcept { return {ParseStatus::Error, e, 0}; }

  bool is_complete() const noexcept { return status == ParseStatus::Complete; }
  bool is_partial() const noexcept { return status == ParseStatus::Partial; }
  bool is_error() const noexcept { return status == ParseStatus::Error; }
  std::string_view error_text() const noexcept { return http1::error_text(error); }

  friend bool operator==(const ParseResult&, const ParseResult&) = default;
};

// Field storage is the caller's: the head is refused when it has more fields
// than slots. Every member is set on Complete; on Partial or Error the members
// hold whatever was parsed so far and mean nothing.
struct RequestHead {
  explicit RequestHead(std::span<Header> storage) noexcept : slots(storage) {}

  std::string_view method;
  std::string_view target;
  std::uint8_t version = 0;  // the minor digit: HTTP/1.0 is 0, HTTP/1.1 is 1
  std::span<Header> slots;
  std::size_t header_count = 0;

  std::span<const Header> headers() const noexcept { return {slots.data(), header_count}; }
};

struct ResponseHead {
  explicit ResponseHead(std::span<Header> storage) noexcept : slots(storage) {}

  std::uint8_t version = 0;  // the minor digit
  std::uint16_t status = 0;  // 000-999, as sent
  std::string_view reason;   // as sent, possibly empty
  std::span<Header> slots;
  std::size_t header_count = 0;

  std::span<const Header> headers() const noexcept { return {slots.data(), header_count}; }
};

ParseResult parse_request(std::string_view bytes, RequestHead& out) noexcept;
ParseResult parse_response(std::string_view bytes, ResponseHead& out) noexcept;

// Header fields and the empty line that ends them, with no first line: the
// trailer section of a chunked body. `count` is the number of fields filled.
ParseResult parse_fields(std::string_view bytes, std::span<Header> slots, std::size_t& count) noexcept;

// The one check every head writer makes before a value reaches the wire: no
// CR, LF or NUL, which would end the field (or the head) early.
bool is_valid_field_value(std::string_view value) noexcept;
// A token: what the tokenizer accepts as a field name.
bool is_valid_field_name(std::string_view name) noexcept;

// The same with no bound on the number of fields: the caller's slots first,
// and when they run out `spill`, grown to as many slots as the bytes could
// hold (a field takes at least 3 bytes), and the head parsed again. The head's
// views then point into `spill` and live as long as it does.
ParseResult parse_request_any_count(std::string_view bytes, RequestHead& out, std::vector<Header>& spill);
ParseResult parse_response_any_count(std::string_view bytes, ResponseHead& out, std::vector<Header>& spill);

inline ParseResult parse_request(std::span<const std::uint8_t> bytes, RequestHead& out) noexcept {
  return parse_request(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out);
}
inline ParseResult parse_response(std::span<const std::uint8_t> bytes, ResponseHead& out) noexcept {
  return parse_response(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out);
}

}  // namespace vantrel::utils::http1
