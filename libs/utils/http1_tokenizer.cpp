#include "utils/http1_tokenizer.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::utils::http1 {
namespace {

using Byte = unsigned char;

// One table lookup per byte decides every class the grammar asks about.
enum : Byte { kTchar = 1, kTarget = 2, kValue = 4, kDigit = 8 };

constexpr std::array<Byte, 256> kClass = [] {
  std::array<Byte, 256> t{};
  for (int c = 0; c < 256; ++c) {
    Byte k = 0;
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (alpha || digit || (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos)) {
      k |= kTchar;
    }
    if (c >= 0x21 && c != 0x7F) k |= kTarget;
    if (c == '\t' || (c >= 0x20 && c != 0x7F)) k |= kValue;
    if (digit) k |= kDigit;
    t[std::size_t(c)] = k;
  }
  return t;
}();

inline bool is(Byte c, Byte k) { return (kClass[c] & k) != 0; }

// Steps report Ok, More (the bytes ran out) or Error (its code kept in the cursor).
enum class Step : std::uint8_t { Ok, More, Error };

struct Cursor {
  const Byte* p;
  const Byte* const begin;
  const Byte* const end;
  ParseError error = ParseError::InvalidToken;

  Step fail(ParseError e) {
    error = e;
    return Step::Error;
  }
  std::string_view view(const Byte* from, const Byte* to) const {
    return {reinterpret_cast<const char*>(from), std::size_t(to - from)};
  }
};

// First byte at or after p that may not appear in a target (SP, controls,
// DEL), or end.
const Byte* scan_target(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned x <= SP: min(x, SP) == x. Bytes >= 0x80 pass.
    const __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, space), x), _mm_cmpeq_epi8(x, del));
    if (const int m = _mm_movemask_epi8(stop)) return p + __builtin_ctz(unsigned(m));
    p += 16;
  }
#endif
  while (p < end && is(*p, kTarget)) ++p;
  return p;
}

// First byte at or after p that is not a token byte, or end. Names are short:
// an unrolled table loop beats a vector scan, whose result the next step has
// to wait for.
const Byte* scan_name(const Byte* p, const Byte* end) {
  while (end - p >= 4 && is(p[0], kTchar) && is(p[1], kTchar) && is(p[2], kTchar) && is(p[3], kTchar)) p += 4;
  while (p < end && is(*p, kTchar)) ++p;
  return p;
}

// First byte at or after p that may not appear in a field value, or end.
const Byte* scan_value(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Controls are the non-negative bytes below SP, HTAB excepted, and DEL.
    __m128i stop = _mm_andnot_si128(_mm_cmplt_epi8(x, zero), _mm_cmplt_epi8(x, space));
    stop = _mm_andnot_si128(_mm_cmpeq_epi8(x, tab), stop);
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, del));
    if (const int m = _mm_movemask_epi8(stop)) return p + __builtin_ctz(unsigned(m));
    p += 16;
  }
#endif
  while (p < end && is(*p, kValue)) ++p;
  return p;
}

// At a CR or LF: moves past the line end.
Step line_end(Cursor& c) {
  if (*c.p == '\n') {
    ++c.p;
    return Step::Ok;
  }
  if (c.end - c.p < 2) return Step::More;
  if (c.p[1] != '\n') return c.fail(ParseError::InvalidNewLine);
  c.p += 2;
  return Step::Ok;
}

Step skip_empty_lines(Cursor& c) {
  while (c.p < c.end && (*c.p == '\r' || *c.p == '\n')) {
    if (const Step s = line_end(c); s != Step::Ok) return s;
  }
  return c.p == c.end ? Step::More : Step::Ok;
}

Step version(Cursor& c, std::uint8_t& minor) {
  static constexpr char kPrefix[] = "HTTP/1.";
  const std::size_t avail = std::size_t(c.end - c.p);
  if (avail >= 8) {
    if (std::memcmp(c.p, kPrefix, 7) != 0 || (c.p[7] != '0' && c.p[7] != '1')) {
      return c.fail(ParseError::InvalidVersion);
    }
    minor = std::uint8_t(c.p[7] - '0');
    c.p += 8;
    return Step::Ok;
  }
  // A prefix of a valid version waits for more; anything else is already wrong.
  for (std::size_t i = 0; i < avail; ++i) {
    const bool ok = i < 7 ? c.p[i] == Byte(kPrefix[i]) : (c.p[i] == '0' || c.p[i] == '1');
    if (!ok) return c.fail(ParseError::InvalidVersion);
  }
  return Step::More;
}

// Inlined into headers() so the count stays in a register: kept in the
// caller's head it would be reloaded after every slot store.
[[gnu::always_inline]] inline Step fields(Cursor& c, std::span<Header> slots, std::size_t& count) {
  for (;;) {
    if (c.p == c.end) return Step::More;
    if (*c.p == '\r' || *c.p == '\n') return line_end(c);  // the empty line ends the head
    if (count == slots.size()) return c.fail(ParseError::TooManyHeaders);

    const Byte* const name = c.p;
    const Byte* p = scan_name(c.p, c.end);
    if (p == c.end) return Step::More;
    // Also refuses SP or HTAB at the line start (folding) and before the colon.
    if (*p != ':' || p == name) return c.fail(ParseError::InvalidHeaderName);
    const Byte* const name_end = p++;

    while (p < c.end && (*p == ' ' || *p == '\t')) ++p;
    const Byte* const value = p;
    p = scan_value(p, c.end);
    if (p == c.end) return Step::More;
    if (*p != '\r' && *p != '\n') return c.fail(ParseError::InvalidHeaderValue);
    const Byte* value_end = p;
    while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;

    c.p = p;
    if (const Step s = line_end(c); s != Step::Ok) return s;
    slots[count++] = Header{c.view(name, name_end), c.view(value, value_end)};
  }
}

Step headers(Cursor& c, std::span<Header> slots, std::size_t& count_out) {
  std::size_t count = 0;
  const Step s = fields(c, slots, count);
  count_out = count;
  return s;
}

ParseResult finish(const Cursor& c, Step s) {
  switch (s) {
    case Step::Ok:
      return ParseResult::complete(std::size_t(c.p - c.begin));
    case Step::More:
      return ParseResult::partial();
    case Step::Error:
      break;
  }
  return ParseResult::failed(c.error);
}

Step request(Cursor& c, RequestHead& out) {
  if (const Step s = skip_empty_lines(c); s != Step::Ok) return s;

  const Byte* start = c.p;
  const Byte* p = scan_name(c.p, c.end);
  if (p == c.end) return Step::More;
  if (p == start || *p != ' ') return c.fail(ParseError::InvalidToken);
  out.method = c.view(start, p);

  start = ++p;
  p = scan_target(p, c.end);
  if (p == c.end) return Step::More;
  if (p == start || *p != ' ') return c.fail(ParseError::InvalidToken);
  out.target = c.view(start, p);

  c.p = p + 1;
  if (const Step s = version(c, out.version); s != Step::Ok) return s;
  if (c.p == c.end) return Step::More;
  if (*c.p != '\r' && *c.p != '\n') return c.fail(ParseError::InvalidVersion);
  if (const Step s = line_end(c); s != Step::Ok) return s;

  return headers(c, out.slots, out.header_count);
}

Step response(Cursor& c, ResponseHead& out) {
  if (const Step s = skip_empty_lines(c); s != Step::Ok) return s;

  if (const Step s = version(c, out.version); s != Step::Ok) return s;
  if (c.p == c.end) return Step::More;
  if (*c.p != ' ') return c.fail(ParseError::InvalidVersion);
  ++c.p;

  unsigned status = 0;
  for (int i = 0; i < 3; ++i, ++c.p) {
    if (c.p == c.end) return Step::More;
    if (!is(*c.p, kDigit)) return c.fail(ParseError::InvalidStatus);
    status = status * 10 + unsigned(*c.p - '0');
  }
  out.status = std::uint16_t(status);

  if (c.p == c.end) return Step::More;
  const Byte* reason = c.p;
  if (*c.p == ' ') {
    reason = ++c.p;
    c.p = scan_value(c.p, c.end);
    if (c.p == c.end) return Step::More;
  }
  if (*c.p != '\r' && *c.p != '\n') return c.fail(ParseError::InvalidStatus);
  out.reason = c.view(reason, c.p);
  if (const Step s = line_end(c); s != Step::Ok) return s;

  return headers(c, out.slots, out.header_count);
}

Cursor cursor(std::string_view bytes) {
  const auto* b = reinterpret_cast<const Byte*>(bytes.data());
  return Cursor{b, b, b + bytes.size()};
}

}  // namespace

std::string_view error_text(ParseError error) noexcept {
  switch (error) {
    case ParseError::InvalidToken:
      return "invalid token";
    case ParseError::InvalidHeaderName:
      return "invalid header name";
    case ParseError::InvalidHeaderValue:
      return "invalid header value";
    case ParseError::InvalidNewLine:
      return "invalid new line";
    case ParseError::InvalidVersion:
      return "invalid HTTP version";
    case ParseError::InvalidStatus:
      return "invalid response status";
    case ParseError::TooManyHeaders:
      return "too many headers";
  }
  return "invalid token";
}

ParseResult parse_request(std::string_view bytes, RequestHead& out) noexcept {
  Cursor c = cursor(bytes);
  return finish(c, request(c, out));
}

ParseResult parse_response(std::string_view bytes, ResponseHead& out) noexcept {
  Cursor c = cursor(bytes);
  return finish(c, response(c, out));
}

namespace {

template <class Head, class Parse>
ParseResult parse_any_count(std::string_view bytes, Head& out, std::vector<Header>& spill, Parse parse) {
  ParseResult parsed = parse(bytes, out);
  if (!parsed.is_error() || parsed.error != ParseError::TooManyHeaders) return parsed;
  spill.resize(bytes.size() / 3 + 1);
  out.slots = std::span<Header>(spill);
  out.header_count = 0;
  return parse(bytes, out);
}

}  // namespace

ParseResult parse_request_any_count(std::string_view bytes, RequestHead& out, std::vector<Header>& spill) {
  return parse_any_count(bytes, out, spill, [](std::string_view b, RequestHead& h) { return parse_request(b, h); });
}

ParseResult parse_response_any_count(std::string_view bytes, ResponseHead& out, std::vector<Header>& spill) {
  return parse_any_count(bytes, out, spill, [](std::string_view b, ResponseHead& h) { return parse_response(b, h); });
}

ParseResult parse_fields(std::string_view bytes, std::span<Header> slots, std::size_t& count) noexcept {
  Cursor c = cursor(bytes);
  return finish(c, headers(c, slots, count));
}

bool is_valid_field_value(std::string_view value) noexcept {
  for (const char ch : value) {
    if (ch == '\r' || ch == '\n' || ch == '\0') return false;
  }
  return true;
}

bool is_valid_field_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (const char ch : name) {
    if (!is(Byte(ch), kTchar)) return false;
  }
  return true;
}

}  // namespace vantrel::utils::http1
