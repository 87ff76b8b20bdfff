#include "utils/text.hpp"

#include <cstring>

namespace vantrel::utils {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::uint64_t load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Index of the first non-ASCII byte at or after i (or n).
std::size_t skip_ascii(const unsigned char* p, std::size_t n, std::size_t i) {
  while (i + 8 <= n && (load8(p + i) & kHighBits) == 0) i += 8;
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// One sequence starting at a non-ASCII byte. For a valid one `len` is its length;
// otherwise `len` is the maximal invalid subpart (1..3), and `incomplete` says the
// input ended while the prefix could still have been completed.
struct Seq {
  std::uint8_t len;
  bool valid;
  bool incomplete;
};

Seq next_seq(const unsigned char* p, std::size_t avail) {
  const unsigned char b = p[0];
  std::uint8_t width;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    width = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    width = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    width = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false, false};
  }
  if (avail < 2) return {1, false, true};
  if (p[1] < lo || p[1] > hi) return {1, false, false};
  for (std::uint8_t k = 2; k < width; ++k) {
    if (avail <= k) return {k, false, true};
    if (!is_cont(p[k])) return {k, false, false};
  }
  return {width, true, false};
}

// Decodes one sequence of already validated UTF-8.
char32_t decode_valid(const unsigned char* p, std::size_t& len) {
  const unsigned char b = p[0];
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if (b < 0xE0) {
    len = 2;
    return (char32_t(b & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b < 0xF0) {
    len = 3;
    return (char32_t(b & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  len = 4;
  return (char32_t(b & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

// Start of the code point that ends just before index i (valid UTF-8, i > 0).
std::size_t prev_start(const unsigned char* p, std::size_t i) {
  do {
    --i;
  } while (i > 0 && is_cont(p[i]));
  return i;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  std::size_t n;
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (c >> 18));
    buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// Length of the White_Space character at the start of p[0..avail), or 0.
std::size_t whitespace_len(const unsigned char* p, std::size_t avail) {
  const unsigned char b = p[0];
  if (b == 0x20 || (b >= 0x09 && b <= 0x0D)) return 1;
  if (avail >= 2 && b == 0xC2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;
  if (avail < 3) return 0;
  const unsigned char b1 = p[1], b2 = p[2];
  if (b == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
  if (b == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// Lower-cases 8 ASCII bytes at once.
std::uint64_t ascii_lower8(std::uint64_t w) {
  const std::uint64_t ge_a = w + 0x3F3F3F3F3F3F3F3Full;  // high bit set where byte >= 'A'
  const std::uint64_t gt_z = w + 0x2525252525252525ull;  // high bit set where byte > 'Z'
  return w | ((ge_a & ~gt_z & kHighBits) >> 2);
}

// The first code point that is not Case_Ignorable in the given direction is Cased.
bool cased_before(const unsigned char* p, std::size_t i) {
  while (i > 0) {
    const std::size_t start = prev_start(p, i);
    std::size_t len;
    const char32_t c = decode_valid(p + start, len);
    if (!detail::unicode_is_case_ignorable(c)) return detail::unicode_is_cased(c);
    i = start;
  }
  return false;
}

bool cased_after(const unsigned char* p, std::size_t n, std::size_t i) {
  while (i < n) {
    std::size_t len;
    const char32_t c = decode_valid(p + i, len);
    if (!detail::unicode_is_case_ignorable(c)) return detail::unicode_is_cased(c);
    i += len;
  }
  return false;
}

std::string lower_valid(std::string_view s) {
  const unsigned char* p = bytes(s);
  const std::size_t n = s.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      const std::uint64_t w = load8(p + i);
      if (w & kHighBits) break;
      const std::uint64_t lw = ascii_lower8(w);
      char buf[8];
      std::memcpy(buf, &lw, sizeof buf);
      out.append(buf, sizeof buf);
      i += 8;
    }
    if (i >= n) break;
    std::size_t len;
    const char32_t c = decode_valid(p + i, len);
    if (c == 0x03A3) {
      // Final_Sigma: a cased letter before (skipping case-ignorables) and none after.
      const bool final = cased_before(p, i) && !cased_after(p, n, i + len);
      append_utf8(out, final ? 0x03C2 : 0x03C3);
    } else if (c < 0x80) {
      out.push_back(ascii_to_lower(static_cast<char>(c)));
    } else {
      char32_t mapped[3];
      const std::size_t count = detail::unicode_lower(c, mapped);
      for (std::size_t k = 0; k < count; ++k) append_utf8(out, mapped[k]);
    }
    i += len;
  }
  return out;
}

}  // namespace

// ---- UTF-8 ----------------------------------------------------------------

std::string Utf8Error::to_string() const {
  std::string out;
  if (error_len) {
    out = "invalid utf-8 sequence of ";
    out += std::to_string(*error_len);
    out += " bytes from index ";
  } else {
    out = "incomplete utf-8 byte sequence from index ";
  }
  out += std::to_string(valid_up_to);
  return out;
}

std::expected<void, Utf8Error> validate_utf8(std::string_view s) noexcept {
  const unsigned char* p = bytes(s);
  const std::size_t n = s.size();
  std::size_t i = 0;
  while ((i = skip_ascii(p, n, i)) < n) {
    const Seq seq = next_seq(p + i, n - i);
    if (!seq.valid) {
      Utf8Error e{i, std::nullopt};
      if (!seq.incomplete) e.error_len = seq.len;
      return std::unexpected(e);
    }
    i += seq.len;
  }
  return {};
}

void append_utf8_lossy(std::string& out, std::string_view s) {
  const unsigned char* p = bytes(s);
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the pending valid run
  std::size_t i = 0;
  while ((i = skip_ascii(p, n, i)) < n) {
    const Seq seq = next_seq(p + i, n - i);
    if (!seq.valid) {
      out.append(s.data() + run, i - run);
      out += kReplacement;
      run = i + seq.len;
    }
    i += seq.len;
  }
  out.append(s.data() + run, n - run);
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  append_utf8_lossy(out, s);
  return out;
}

// ---- Trimming -------------------------------------------------------------

std::string_view trim_start(std::string_view s) noexcept {
  const unsigned char* p = bytes(s);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = whitespace_len(p + i, s.size() - i);
    if (len == 0) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
  const unsigned char* p = bytes(s);
  std::size_t n = s.size();
  for (;;) {
    std::size_t len = 0;
    // Every White_Space encoding is a complete sequence whose first byte is never
    // a continuation byte, so matching the tail cannot split a character.
    for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
      if (whitespace_len(p + n - k, k) == k) {
        len = k;
        break;
      }
    }
    if (len == 0) break;
    n -= len;
  }
  return s.substr(0, n);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

// ---- Case -----------------------------------------------------------------

std::string to_lowercase(std::string_view s) {
  if (is_valid_utf8(s)) return lower_valid(s);
  return lower_valid(utf8_lossy(s));
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_to_lower(c);
  return out;
}

// ---- Integers -------------------------------------------------------------

std::string_view ParseIntError::message() const noexcept {
  switch (kind) {
    case IntErrorKind::Empty: return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit: return "invalid digit found in string";
    case IntErrorKind::PosOverflow: return "number too large to fit in target type";
    case IntErrorKind::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

template <ParseableInt T>
std::expected<T, ParseIntError> parse_int(std::string_view s, unsigned radix) noexcept {
  auto error = [](IntErrorKind k) { return std::unexpected(ParseIntError{k}); };
  if (radix < 2 || radix > 36) return error(IntErrorKind::InvalidDigit);
  if (s.empty()) return error(IntErrorKind::Empty);
  std::string_view digits = s;
  bool negative = false;
  if ((s[0] == '+' || s[0] == '-') && s.size() == 1) return error(IntErrorKind::InvalidDigit);
  if (s[0] == '+') {
    digits.remove_prefix(1);
  } else if (s[0] == '-' && std::is_signed_v<T>) {
    negative = true;
    digits.remove_prefix(1);
  }
  const IntErrorKind overflow = negative ? IntErrorKind::NegOverflow : IntErrorKind::PosOverflow;
  T value = 0;
  for (char ch : digits) {
    unsigned d;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<unsigned>(ch - '0');
    } else if (ch >= 'a' && ch <= 'z') {
      d = static_cast<unsigned>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'Z') {
      d = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return error(IntErrorKind::InvalidDigit);
    }
    if (d >= radix) return error(IntErrorKind::InvalidDigit);
    // Digits are checked one at a time, so an overflow before a bad digit wins.
    if (__builtin_mul_overflow(value, static_cast<T>(radix), &value)) return error(overflow);
    const bool over = negative ? __builtin_sub_overflow(value, static_cast<T>(d), &value)
                               : __builtin_add_overflow(value, static_cast<T>(d), &value);
    if (over) return error(overflow);
  }
  return value;
}

#define VANTREL_PARSE_INT_INSTANTIATE(T) \
  template std::expected<T, ParseIntError> parse_int<T>(std::string_view, unsigned) noexcept;
VANTREL_PARSE_INT_INSTANTIATE(signed char)
VANTREL_PARSE_INT_INSTANTIATE(short)
VANTREL_PARSE_INT_INSTANTIATE(int)
VANTREL_PARSE_INT_INSTANTIATE(long)
VANTREL_PARSE_INT_INSTANTIATE(long long)
VANTREL_PARSE_INT_INSTANTIATE(unsigned char)
VANTREL_PARSE_INT_INSTANTIATE(unsigned short)
VANTREL_PARSE_INT_INSTANTIATE(unsigned int)
VANTREL_PARSE_INT_INSTANTIATE(unsigned long)
VANTREL_PARSE_INT_INSTANTIATE(unsigned long long)
#undef VANTREL_PARSE_INT_INSTANTIATE

// ---- Debug quoting --------------------------------------------------------

void append_debug_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex_escape = [&out](char32_t c) {
    out += "\\u{";
    char buf[8];
    std::size_t n = 0;
    do {
      buf[n++] = kHex[c & 0xF];
      c >>= 4;
    } while (c != 0);
    while (n > 0) out.push_back(buf[--n]);
    out.push_back('}');
  };
  const unsigned char* p = bytes(s);
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const Seq seq = next_seq(p + i, n - i);
      // C1 controls (U+0080..U+009F) are C2 80..C2 9F.
      const bool c1 = seq.valid && b == 0xC2 && p[i + 1] < 0xA0;
      if (seq.valid && !c1) {
        i += seq.len;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (c1) {
        hex_escape(p[i + 1]);
      } else {
        out += kReplacement;
      }
      i += seq.len;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: hex_escape(b);
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

std::string debug_quote(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

}  // namespace vantrel::utils
