// The host parser of the URL parser: IPv6 literals, domains (percent-decoded,
// IDNA to ASCII through libidn2, then checked for forbidden code points and for
// the IPv4 number forms) and the opaque hosts of non-special schemes.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <idn2.h>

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

// One label through UTS #46 processing. Non-transitional first, as the standard
// asks; libidn2 checks more strictly than UTS #46 in places (symbols such as
// emoji), where the transitional pass still gives the name browsers send.
bool label_to_ascii(std::string& out, std::string_view label) {
  const std::string input(label);
  for (const int flags : {IDN2_NONTRANSITIONAL, IDN2_TRANSITIONAL}) {
    char* ascii = nullptr;
    const int rc = idn2_to_ascii_8z(input.c_str(), &ascii, flags);
    if (rc == IDN2_OK && ascii != nullptr) {
      out += ascii;
      idn2_free(ascii);
      return true;
    }
    idn2_free(ascii);
  }
  return false;
}

// Domain to ASCII with the standard's lenient flags. Labels that are plain ASCII
// (no "xn--" prefix) only need lower-casing, which also spares them libidn2's
// DNS length limits, which the standard does not apply.
std::expected<void, UrlError> domain_to_ascii(std::string& out, std::string_view domain) {
  const std::size_t start = out.size();
  // ASCII code points map to themselves; a forbidden one is reported as such,
  // whatever libidn2 would have said about it.
  for (const char ch : domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
      return fail(UrlErrorKind::InvalidDomainCharacter);
    }
  }
  std::size_t pos = 0;
  for (;;) {
    const std::size_t dot = domain.find('.', pos);
    const std::string_view label =
        domain.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (is_ascii(label) && !starts_with_ace_prefix(label)) {
      for (const char ch : label) out.push_back(to_lower(ch));
    } else if (is_ascii(label)) {
      std::string lowered;
      lowered.reserve(label.size());
      for (const char ch : label) lowered.push_back(to_lower(ch));
      if (!label_to_ascii(out, lowered)) return fail(UrlErrorKind::IdnaError);
    } else if (!label_to_ascii(out, label)) {
      return fail(UrlErrorKind::IdnaError);
    }
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    pos = dot + 1;
  }
  const std::string_view result(out.data() + start, out.size() - start);
  if (result.empty()) return fail(UrlErrorKind::IdnaError);
  for (const char ch : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
      return fail(UrlErrorKind::InvalidDomainCharacter);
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
