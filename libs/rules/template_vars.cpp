#include "rules/template_vars.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <re2/re2.h>

#include "rules/regex_cache.hpp"
#include "utils/text.hpp"

namespace vantrel::rules {

namespace {

// RE2's \w and \d cover ASCII only, so Unicode's classes are spelled out with
// its property classes: decimal digits, and word characters as Unicode defines
// them (Alphabetic, marks, decimal digits, connector punctuation, the join
// controls). Alphabetic is the letters, the letter numbers and the few symbols
// that carry Other_Alphabetic outside the marks (circled and squared letters).
constexpr std::string_view kUnicodeDigit = R"(\p{Nd})";
constexpr std::string_view kUnicodeWord =
    R"([\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D})"
    R"(\x{24B6}-\x{24E9}\x{1F130}-\x{1F149}\x{1F150}-\x{1F169}\x{1F170}-\x{1F189}])";

enum class CharClass : std::uint8_t { Other, Word, Digit };

// Length of the valid UTF-8 sequence starting at `i`; 0 for an invalid one.
std::size_t sequence_length(std::string_view s, std::size_t i) noexcept {
  const auto lead = static_cast<unsigned char>(s[i]);
  const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (len == 0 || len > s.size() - i) return 0;
  return utils::is_valid_utf8(s.substr(i, len)) ? len : 0;
}

// The class of the non-ASCII character at `i`, with its length.
CharClass classify_non_ascii(std::string_view s, std::size_t i, std::size_t& len) {
  // Compiled once; references with non-ASCII characters are rare.
  static const std::shared_ptr<const re2::RE2> digit = shared_regex_cache().get(kUnicodeDigit);
  static const std::shared_ptr<const re2::RE2> word = shared_regex_cache().get(kUnicodeWord);
  len = sequence_length(s, i);
  if (len == 0) return CharClass::Other;
  const std::string_view ch = s.substr(i, len);
  if (digit && re2::RE2::FullMatch(ch, *digit)) return CharClass::Digit;
  if (word && re2::RE2::FullMatch(ch, *word)) return CharClass::Word;
  return CharClass::Other;
}

constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_name_start(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool is_ascii_word(char c) noexcept { return is_name_start(c) || is_ascii_digit(c); }

struct Reference {
  std::size_t end;  // one past the reference
  bool number;      // a digit run rather than a name
};

// The reference whose "$" is at `dollar`, if one starts there.
std::optional<Reference> reference_at(std::string_view s, std::size_t dollar) {
  std::size_t i = dollar + 1;
  if (i >= s.size()) return std::nullopt;
  std::size_t len = 0;
  if (is_name_start(s[i])) {
    ++i;
    while (i < s.size()) {
      if (static_cast<unsigned char>(s[i]) < 0x80) {
        if (!is_ascii_word(s[i])) break;
        ++i;
      } else if (classify_non_ascii(s, i, len) != CharClass::Other) {
        i += len;
      } else {
        break;
      }
    }
    return Reference{i, false};
  }
  const auto digit_at = [&](std::size_t at) {
    if (static_cast<unsigned char>(s[at]) < 0x80) {
      len = 1;
      return is_ascii_digit(s[at]);
    }
    return classify_non_ascii(s, at, len) == CharClass::Digit;
  };
  if (!digit_at(i)) return std::nullopt;
  while (i < s.size() && digit_at(i)) i += len;
  return Reference{i, true};
}

std::string_view resolve(std::string_view text, bool number, const MatchCaptures& captures) {
  if (number) {
    std::size_t n = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && ptr == text.data() + text.size()) {
      return n >= 1 && n <= captures.ordered.size() ? std::string_view(captures.ordered[n - 1]) : std::string_view();
    }
    // Too long for a machine word, or non-ASCII digits: looked up as a name.
  }
  const auto it = captures.named.find(text);
  return it != captures.named.end() ? std::string_view(it->second) : std::string_view();
}

std::string substitute(std::string_view value, const MatchCaptures& captures,
                       std::vector<TemplateInsertion>* insertions) {
  std::string out;
  bool substituted = false;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = value.find('$', pos)) != std::string_view::npos) {
    const auto ref = reference_at(value, pos);
    if (!ref) {
      ++pos;
      continue;
    }
    if (!substituted) {
      out.reserve(value.size() + 32);
      substituted = true;
    }
    out.append(value.substr(copied, pos - copied));
    const std::string_view text = resolve(value.substr(pos + 1, ref->end - pos - 1), ref->number, captures);
    if (insertions != nullptr) insertions->push_back({out.size(), text});
    out.append(text);
    pos = copied = ref->end;
  }
  if (!substituted) return std::string(value);
  out.append(value.substr(copied));
  return out;
}

}  // namespace

std::string substitute_template_vars(std::string_view value, const MatchCaptures& captures) {
  return substitute(value, captures, nullptr);
}

std::string substitute_template_vars(std::string_view value, const MatchCaptures& captures,
                                     std::vector<TemplateInsertion>& insertions) {
  insertions.clear();
  return substitute(value, captures, &insertions);
}

}  // namespace vantrel::rules
