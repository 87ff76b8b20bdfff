// Text helpers every layer shares: UTF-8 checking and lossy decoding (the error
// texts end up in user-visible errors), trimming and lower-casing by the Unicode
// properties, ASCII case helpers for header names, integer parsing with fixed
// error texts, and the debug quoting that log lines and error debug forms print.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vantrel::utils {

// ---- UTF-8 ----------------------------------------------------------------

struct Utf8Error {
  // Bytes before this index are valid UTF-8.
  std::size_t valid_up_to = 0;
  // Length (1..3) of the maximal invalid sequence at valid_up_to; empty when the
  // input ended inside a sequence that more bytes could have completed.
  std::optional<std::uint8_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string to_string() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

std::expected<void, Utf8Error> validate_utf8(std::string_view s) noexcept;
inline bool is_valid_utf8(std::string_view s) noexcept { return validate_utf8(s).has_value(); }

// Replaces each maximal invalid subpart with one U+FFFD; a valid input is copied.
std::string utf8_lossy(std::string_view s);
void append_utf8_lossy(std::string& out, std::string_view s);

// A character that one line of text may not carry as it is: a control
// character (C0, DEL, C1 with U+0085 NEXT LINE) or U+2028 LINE SEPARATOR /
// U+2029 PARAGRAPH SEPARATOR, which text viewers break lines at. Its code
// point and its length in bytes.
struct LineBreakingChar {
  char32_t code;
  std::size_t size;
};
// The one that starts at byte `i` of `s`, if any. Inline: log lines test
// every byte with it.
inline std::optional<LineBreakingChar> line_breaking_char_at(std::string_view s, std::size_t i) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (i >= s.size()) return std::nullopt;
  const unsigned char b = at(i);
  if (b < 0x20 || b == 0x7F) return LineBreakingChar{b, 1};
  // U+0080..U+009F are C2 80..C2 9F; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
  if (b == 0xC2 && i + 1 < s.size() && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F) return LineBreakingChar{at(i + 1), 2};
  if (b == 0xE2 && i + 2 < s.size() && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) {
    return LineBreakingChar{static_cast<char32_t>(0x2000 + at(i + 2) - 0x80), 3};
  }
  return std::nullopt;
}

// ---- Trimming by White_Space (no allocation) -------------------------------

std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

// Something other than white space is left after trimming; an absent text is blank.
inline bool non_blank(std::string_view s) noexcept { return !trim(s).empty(); }
inline bool non_blank(const std::string& s) noexcept { return non_blank(std::string_view(s)); }
inline bool non_blank(const std::optional<std::string>& s) noexcept { return s && non_blank(std::string_view(*s)); }

// ---- Case -----------------------------------------------------------------

// Full Unicode lower case per code point plus the Final_Sigma rule for U+03A3.
// Invalid UTF-8 is decoded lossily first, so the result is always valid UTF-8.
std::string to_lowercase(std::string_view s);

constexpr char ascii_to_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Lower-cases A-Z only; every other byte is kept.
std::string ascii_lowercase(std::string_view s);

// Every byte below 0x80.
constexpr bool is_ascii(std::string_view s) noexcept {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_to_lower(a[i]) != ascii_to_lower(b[i])) return false;
  }
  return true;
}

// ---- Integers -------------------------------------------------------------

enum class IntErrorKind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };

struct ParseIntError {
  IntErrorKind kind;

  // "cannot parse integer from empty string", "invalid digit found in string",
  // "number too large to fit in target type", "number too small to fit in target type".
  std::string_view message() const noexcept;
  std::string to_string() const { return std::string(message()); }
  friend bool operator==(const ParseIntError&, const ParseIntError&) = default;
};

template <class T>
concept ParseableInt =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// Digits in `radix` (2..36, letters of either case) after one optional "+" (or "-"
// for signed types); nothing else, no white space.
template <ParseableInt T>
std::expected<T, ParseIntError> parse_int(std::string_view s, unsigned radix = 10) noexcept;

#define VANTREL_PARSE_INT_EXTERN(T) \
  extern template std::expected<T, ParseIntError> parse_int<T>(std::string_view, unsigned) noexcept;
VANTREL_PARSE_INT_EXTERN(signed char)
VANTREL_PARSE_INT_EXTERN(short)
VANTREL_PARSE_INT_EXTERN(int)
VANTREL_PARSE_INT_EXTERN(long)
VANTREL_PARSE_INT_EXTERN(long long)
VANTREL_PARSE_INT_EXTERN(unsigned char)
VANTREL_PARSE_INT_EXTERN(unsigned short)
VANTREL_PARSE_INT_EXTERN(unsigned int)
VANTREL_PARSE_INT_EXTERN(unsigned long)
VANTREL_PARSE_INT_EXTERN(unsigned long long)
#undef VANTREL_PARSE_INT_EXTERN

// ---- Debug formatting (the `{:?}` notation of log lines) --------------------

// "text" in double quotes; \" \\ \n \r \t \0 escaped, other control characters
// as \u{hex}; invalid UTF-8 shows as U+FFFD.
std::string debug_quote(std::string_view s);
void append_debug_quoted(std::string& out, std::string_view s);

namespace detail {
// Generated tables (unicode_tables.cpp).
std::size_t unicode_lower(char32_t c, char32_t (&out)[3]) noexcept;
bool unicode_is_cased(char32_t c) noexcept;
bool unicode_is_case_ignorable(char32_t c) noexcept;
}  // namespace detail

}  // namespace vantrel::utils
