#pragma once
// How an HTTP/1 body is delimited on the wire, decided once from a head's
// fields by one set of rules that every reader, relay and writer shares. The
// rules are strict, because two parties that read one message's length two
// ways are how requests are smuggled past a proxy:
// - names and tokens are ASCII, compared ASCII-case-insensitively (never by
//   Unicode folding);
// - Transfer-Encoding fields, under any spelling, form one comma list; it
//   frames a body as chunked only when its last coding is exactly "chunked"
//   and "chunked" appears nowhere before it;
// - Content-Length is 1*DIGIT within 63 bits; repeats must be identical;
// - chunked wins over Content-Length.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "utils/error.hpp"
#include "utils/header_map.hpp"
#include "utils/http1_tokenizer.hpp"

namespace vantrel::protocols::http1 {

enum class FramingKind : std::uint8_t {
  None,        // no body follows the head
  Length,      // exactly `length` bytes
  Chunked,     // chunked transfer coding
  UntilClose,  // the body runs to the end of the connection (responses only)
};

struct BodyFraming {
  FramingKind kind = FramingKind::None;
  std::uint64_t length = 0;  // Length only

  static constexpr BodyFraming none() noexcept { return {}; }
  static constexpr BodyFraming fixed(std::uint64_t n) noexcept { return {FramingKind::Length, n}; }
  static constexpr BodyFraming chunked() noexcept { return {FramingKind::Chunked, 0}; }
  static constexpr BodyFraming until_close() noexcept { return {FramingKind::UntilClose, 0}; }

  bool is_chunked() const noexcept { return kind == FramingKind::Chunked; }

  friend bool operator==(const BodyFraming&, const BodyFraming&) = default;
};

// Content-Length as 1*DIGIT within 63 bits, nothing else (no sign, no white
// space, no list).
std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept;

enum class TransferCoding : std::uint8_t {
  Absent,     // no Transfer-Encoding field
  Chunked,    // a valid list whose last coding is chunked
  NotChunked  // anything else: another last coding, a malformed or non-ASCII list
};
TransferCoding transfer_coding(const utils::HeaderMap& headers);

// A request: Transfer-Encoding that does not end in chunked, and any invalid
// or conflicting Content-Length, are refused (InvalidHttpRequest).
utils::Result<BodyFraming> request_framing(const utils::HeaderMap& headers);
// The same rules over the fields of a head parsed in place.
utils::Result<BodyFraming> request_framing(std::span<const utils::http1::Header> fields);

// Whether the request's method is HEAD, whose answer carries no body whatever
// its head says. Methods are case-sensitive: only "HEAD" is HEAD. Every path
// of an exchange asks this one question.
constexpr bool is_head_method(std::string_view method) noexcept { return method == "HEAD"; }

// A response: 1xx, 204, 304 and answers to HEAD have none; a Transfer-Encoding
// that does not end in chunked runs to the close (its Content-Length does not
// count); an invalid or conflicting Content-Length is refused
// (InvalidHttpResponse); with neither field the body runs to the close.
utils::Result<BodyFraming> response_framing(const utils::HeaderMap& headers, std::uint16_t status,
                                            bool head_request = false);
utils::Result<BodyFraming> response_framing(std::span<const utils::http1::Header> fields, std::uint16_t status,
                                            bool head_request = false);

// After the framing was decided: identical Content-Length entries under other
// spellings of the name go, so one field is forwarded.
void drop_repeated_content_lengths(utils::HeaderMap& headers);

}  // namespace vantrel::protocols::http1
