// The host parser of the URL parser: IPv6 literals, domains (percent-decoded,
// UTS #46 to ASCII through ICU, then checked for forbidden code points and for
// the IPv4 number forms) and the opaque hosts of non-special schemes.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include "utils/text.hpp"
#include "utils/url.hpp"

namespace vantrel::utils::detail {
namespace {

constexpr bool is_forbidden_host_code_point(unsigned char c) noexcept {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_domain_code_point(unsigned char c) noexcept {
  return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

constexpr bool is_ascii_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

constexpr int hex_value(unsigned char c) noexcept { return hex_digit_value(static_cast<char>(c)); }

constexpr char to_lower(char c) noexcept { return ascii_to_lower(c); }

void append_hex_byte(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

std::unexpected<UrlError> fail(UrlErrorKind kind) { return std::unexpected(UrlError{kind}); }

// ---- IPv4 -------------------------------------------------------------------

// Anything above this cannot be part of a valid address; digits past it only
// keep the value saturated, so long inputs cannot overflow.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t{1} << 33;

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal; "0x" alone is 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char ch : s) {
    const int d = hex_value(static_cast<unsigned char>(ch));
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    if (value > kIpv4Saturated) value = kIpv4Saturated;
  }
  return value;
}

// Whether the last label (ignoring one trailing dot) is a number, which makes the
// whole host an IPv4 address or an error.
bool ends_in_a_number(std::string_view s) noexcept {
  if (!s.empty() && s.back() == '.') {
    if (s.size() == 1) return false;
    s.remove_suffix(1);
  }
  const std::size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (const char ch : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(ch));
  return digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) noexcept {
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == numbers.size()) return std::nullopt;
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers[count - 1];
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

void append_ipv4(std::string& out, std::uint32_t address) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift) out.push_back('.');
  }
}

// ---- IPv6 -------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) noexcept {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int v4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int digit = at(p) - '0';
          if (v4_piece == -1) {
            v4_piece = digit;
          } else if (v4_piece == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            v4_piece = v4_piece * 10 + digit;
          }
          if (v4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void append_ipv6(std::string& out, const Ipv6& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  constexpr char kHex[] = "0123456789abcdef";
  out.push_back('[');
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      if (d == 0 && !started && shift != 0) continue;
      started = true;
      out.push_back(kHex[d]);
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// ---- Domains -------------------------------------------------------------------

bool starts_with_ace_prefix(std::string_view label) noexcept {
  return label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// What UTS #46 asks of an "xn--" label beyond what ICU 72 checks: its Punycode
// must decode (RFC 3492, to scalar values only), to something that is neither
// empty nor all ASCII (an encoder never produces those) and that does not begin
// with "xn--" itself. Only the facts are tracked, not the decoded text, so a
// long label costs linear time.
bool is_valid_ace_label(std::string_view label) noexcept {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  constexpr std::uint32_t kMax = UINT32_MAX;
  const std::string_view encoded = label.substr(4);
  const std::size_t delimiter = encoded.rfind('-');
  const std::string_view basic = delimiter == std::string_view::npos ? std::string_view{} : encoded.substr(0, delimiter);
  std::size_t in = delimiter == std::string_view::npos ? 0 : delimiter + 1;
  if (in == encoded.size()) return false;  // nothing but ASCII (or nothing at all)
  std::uint64_t length = basic.size();
  // Where basic[3] sits in the output: the label begins with "xn--" exactly when
  // the basic part does and nothing was inserted before that.
  const bool basic_has_ace_prefix = starts_with_ace_prefix(basic);
  std::uint64_t fourth = 3;
  std::uint32_t n = 128, i = 0, bias = 72;
  auto adapt = [](std::uint32_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += static_cast<std::uint32_t>(delta / points);
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  while (in < encoded.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= encoded.size()) return false;
      const char c = encoded[in++];
      std::uint32_t digit = 0;
      if (c >= 'a' && c <= 'z') {
        digit = static_cast<std::uint32_t>(c - 'a');
      } else if (c >= 'A' && c <= 'Z') {
        digit = static_cast<std::uint32_t>(c - 'A');
      } else if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0') + 26;
      } else {
        return false;
      }
      if (digit > (kMax - i) / w) return false;
      i += digit * w;
      const std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
      if (digit < t) break;
      if (w > kMax / (kBase - t)) return false;
      w *= kBase - t;
    }
    ++length;
    bias = adapt(i - old_i, length, old_i == 0);
    if (i / length > kMax - n) return false;
    n += static_cast<std::uint32_t>(i / length);
    i = static_cast<std::uint32_t>(i % length);
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    if (i <= fourth) ++fourth;
    ++i;
  }
  return !(basic_has_ace_prefix && fourth == 3);
}

// ICU's UTS #46 processing with the options of the URL standard's "domain to
// ASCII": non-transitional, CheckBidi and CheckJoiners on, CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength off. The object is immutable once open
// and ICU allows it to be shared between threads. It is never closed: threads
// may still parse URLs while static objects are destroyed at exit.
const UIDNA* uts46() noexcept {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    if (U_FAILURE(status)) {
      uidna_close(p);
      return static_cast<UIDNA*>(nullptr);
    }
    return p;
  }();
  return idna;
}

// The errors that the switched-off checks (hyphens, DNS lengths, empty labels)
// would raise; every other error fails the domain.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Where current UTS #46 data maps a code point differently from the Unicode 15.0
// data of ICU 72: U+1E9E to U+00DF (no longer "ss"), the capital letters that
// are now mapped to their small forms, and default-ignorable format characters
// that are now ignored rather than disallowed. Sorted by `first`.
struct NewerMapping {
  char32_t first;
  char32_t last;
  char32_t to;  // the mapping of `first`, the range maps in step; 0: ignored
};
constexpr NewerMapping kNewerMappings[] = {
    {0x04C0, 0x04C0, 0x04CF},   {0x10A0, 0x10C5, 0x2D00},   {0x10C7, 0x10C7, 0x2D27},
    {0x10CD, 0x10CD, 0x2D2D},   {0x115F, 0x1160, 0},        {0x17B4, 0x17B5, 0},
    {0x180E, 0x180E, 0},        {0x1E9E, 0x1E9E, 0x00DF},   {0x206A, 0x206F, 0},
    {0x2132, 0x2132, 0x214E},   {0x2183, 0x2183, 0x2184},   {0x3164, 0x3164, 0},
    {0xFFA0, 0xFFA0, 0},        {0x1D173, 0x1D17A, 0},      {0x2F868, 0x2F868, 0x36FC},
    {0x2F874, 0x2F874, 0x5F53}, {0x2F91F, 0x2F91F, 0x243AB}, {0x2F95F, 0x2F95F, 0x7AEE},
    {0x2F9BF, 0x2F9BF, 0x45D7},
};

// `domain` with the newer mappings applied. Ill-formed UTF-8 is copied as it is
// (ICU refuses it as the standard's decoder would, through U+FFFD).
std::string with_newer_mappings(std::string_view domain) {
  std::string mapped;
  mapped.reserve(domain.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(domain.data());
  const auto length = static_cast<int32_t>(domain.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    const NewerMapping* hit = nullptr;
    if (c >= 0x04C0 && c <= 0x2F9BF) {
      for (const NewerMapping& m : kNewerMappings) {
        if (static_cast<char32_t>(c) < m.first) break;
        if (static_cast<char32_t>(c) <= m.last) {
          hit = &m;
          break;
        }
      }
    }
    if (hit == nullptr) {
      mapped.append(domain, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    } else if (hit->to != 0) {
      std::uint8_t buf[U8_MAX_LENGTH];
      int32_t n = 0;
      U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(hit->to + (static_cast<char32_t>(c) - hit->first)));
      mapped.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
  }
  return mapped;
}

// ICU's ToASCII of `name`, appended to `out`; false on any error that counts.
bool icu_to_ascii(std::string& out, std::string_view name) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return false;
  const std::size_t start = out.size();
  std::size_t capacity = name.size() + 64;
  for (;;) {
    out.resize(start + capacity);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()),
                                                   out.data() + start, static_cast<int32_t>(capacity), &info,
                                                   &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && static_cast<std::size_t>(written) > capacity) {
      capacity = static_cast<std::size_t>(written);
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) {
      out.resize(start);
      return false;
    }
    out.resize(start + static_cast<std::size_t>(written));
    return true;
  }
}

// Whether a code point of `name` is right-to-left or an Arabic digit, which
// makes the whole name a bidi domain name.
bool has_bidi_code_point(std::string_view name) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) continue;
    const UCharDirection d = u_charDirection(c);
    if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC || d == U_ARABIC_NUMBER) return true;
  }
  return false;
}

// The end of the piece of `name` that starts at `from`: just past the first
// label separator ("." or one of the three that map to it) at or beyond
// `from + kPieceBytes`, else the end of the name.
constexpr std::size_t kPieceBytes = 1024;

std::size_t piece_end(std::string_view name, std::size_t from) noexcept {
  for (std::size_t i = from + kPieceBytes; i < name.size(); ++i) {
    if (name[i] == '.') return i + 1;
    if (name[i] == '\xE3' && name.substr(i, 3) == "\xE3\x80\x82") return i + 3;  // U+3002
    if (name[i] == '\xEF' && (name.substr(i, 3) == "\xEF\xBC\x8E" || name.substr(i, 3) == "\xEF\xBD\xA1")) {
      return i + 3;  // U+FF0E, U+FF61
    }
  }
  return name.size();
}

// UTS #46 ToASCII of a domain with non-ASCII labels, into `out`. ICU's
// whole-name processing costs time quadratic in the name's length (a label that
// changes moves the rest of the name), so a long name goes to ICU in pieces of
// whole labels. A piece cannot see the others' right-to-left labels; when the
// name has any, each piece gets one of its own ("\u05D0") so the bidi rule still
// applies to every label, and its "xn--4db" is dropped again.
bool uts46_to_ascii(std::string& out, std::string_view domain) {
  if (domain.size() > static_cast<std::size_t>(INT32_MAX) / 4) return false;
  const std::string input = with_newer_mappings(domain);
  const std::string_view name = input;
  if (name.size() <= kPieceBytes) return icu_to_ascii(out, name);
  const bool bidi = has_bidi_code_point(name);
  static constexpr std::string_view kRtlLabel = ".\xD7\x90";
  static constexpr std::string_view kRtlLabelAscii = ".xn--4db";
  std::string piece;
  for (std::size_t from = 0; from < name.size();) {
    const std::size_t end = piece_end(name, from);
    piece.assign(name, from, end - from);
    if (bidi) piece += kRtlLabel;
    if (!icu_to_ascii(out, piece)) return false;
    if (bidi) {
      if (!std::string_view(out).ends_with(kRtlLabelAscii)) return false;
      out.resize(out.size() - kRtlLabelAscii.size());
    }
    from = end;
  }
  return true;
}

// Domain to ASCII as the URL standard runs it (beStrict false). An ASCII domain
// is only lower-cased, "xn--" labels included: the standard does not decode
// them, and no ASCII domain can be a bidi domain.
std::expected<void, UrlError> domain_to_ascii(std::string& out, std::string_view domain) {
  const bool needs_uts46 = !is_ascii(domain);
  if (!needs_uts46) {
    // Mapping only lower-cases ASCII, so forbidden code points can be looked for
    // first. Otherwise only after mapping: "<" and U+0338 compose into U+226E.
    for (const char ch : domain) {
      if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
        return fail(UrlErrorKind::InvalidDomainCharacter);
      }
    }
  }
  const std::size_t start = out.size();
  if (!needs_uts46) {
    for (const char ch : domain) out.push_back(to_lower(ch));
  } else if (!uts46_to_ascii(out, domain)) {
    return fail(UrlErrorKind::IdnaError);
  }
  const std::string_view result(out.data() + start, out.size() - start);
  if (result.empty()) return fail(UrlErrorKind::IdnaError);
  if (needs_uts46) {
    for (const char ch : result) {
      if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
        return fail(UrlErrorKind::InvalidDomainCharacter);
      }
    }
    for (std::size_t pos = 0; pos <= result.size();) {
      std::size_t dot = result.find('.', pos);
      if (dot == std::string_view::npos) dot = result.size();
      const std::string_view label = result.substr(pos, dot - pos);
      if (starts_with_ace_prefix(label) && !is_valid_ace_label(label)) return fail(UrlErrorKind::IdnaError);
      pos = dot + 1;
    }
  }
  return {};
}

std::expected<HostKind, UrlError> append_domain(std::string& out, std::string_view input) {
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(input[i]);
      if (c == '%' && i + 2 < input.size() && hex_value(static_cast<unsigned char>(input[i + 1])) >= 0 &&
          hex_value(static_cast<unsigned char>(input[i + 2])) >= 0) {
        decoded.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                            hex_value(static_cast<unsigned char>(input[i + 2]))));
        i += 2;
      } else {
        decoded.push_back(static_cast<char>(c));
      }
    }
    domain = decoded;
  }
  const std::size_t start = out.size();
  if (auto r = domain_to_ascii(out, domain); !r) {
    out.resize(start);
    return std::unexpected(r.error());
  }
  const std::string_view ascii(out.data() + start, out.size() - start);
  if (!ends_in_a_number(ascii)) return HostKind::Domain;
  const auto v4 = parse_ipv4(ascii);
  out.resize(start);
  if (!v4) return fail(UrlErrorKind::InvalidIpv4Address);
  append_ipv4(out, *v4);
  return HostKind::Ipv4;
}

std::expected<HostKind, UrlError> append_opaque_host(std::string& out, std::string_view input) {
  for (const char ch : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(ch))) {
      return fail(UrlErrorKind::InvalidDomainCharacter);
    }
  }
  // Everything but C0 controls, DEL and non-ASCII stays as written.
  for (const char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) {
      append_hex_byte(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return input.empty() ? HostKind::Empty : HostKind::Opaque;
}

}  // namespace

std::expected<HostKind, UrlError> append_host(std::string& out, std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(UrlErrorKind::InvalidIpv6Address);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(UrlErrorKind::InvalidIpv6Address);
    append_ipv6(out, *address);
    return HostKind::Ipv6;
  }
  if (!special) return append_opaque_host(out, input);
  if (input.empty()) return fail(UrlErrorKind::EmptyHost);
  return append_domain(out, input);
}

}  // namespace vantrel::utils::detail
