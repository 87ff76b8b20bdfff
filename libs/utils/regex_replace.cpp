#include "utils/regex_replace.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrel::utils {
namespace {

constexpr bool is_ref_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the UTF-8 character at `pos`: its sequence length when it is a
// complete, well-formed sequence, else 1 so an invalid byte is one step.
std::size_t char_len(std::string_view s, std::size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (pos + n > s.size()) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[pos + i]);
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return 1;
  }
  return n;
}

// The replacement text parsed once per call: literal runs and group numbers
// (-1 for a group the pattern does not have).
struct Piece {
  std::string_view text;
  int group = -1;
  bool is_group = false;
};

int group_index(const re2::RE2& re, std::string_view ref) {
  if (std::ranges::all_of(ref, [](char c) { return c >= '0' && c <= '9'; }) && !ref.empty()) {
    long long n = 0;
    for (const char c : ref) {
      n = n * 10 + (c - '0');
      if (n > re.NumberOfCapturingGroups()) return -1;
    }
    return static_cast<int>(n);
  }
  const auto& names = re.NamedCapturingGroups();
  const auto it = names.find(std::string(ref));
  return it == names.end() ? -1 : it->second;
}

std::vector<Piece> parse_template(const re2::RE2& re, std::string_view rep) {
  std::vector<Piece> pieces;
  std::size_t literal = 0;  // start of the pending literal run
  const auto flush = [&](std::size_t end) {
    if (end > literal) pieces.push_back({rep.substr(literal, end - literal)});
  };
  std::size_t i = 0;
  while (i < rep.size()) {
    if (rep[i] != '$' || i + 1 >= rep.size()) {
      ++i;
      continue;
    }
    const char next = rep[i + 1];
    if (next == '$') {
      flush(i + 1);  // keep one '$' as literal text
      literal = i + 2;
      i += 2;
      continue;
    }
    std::size_t begin, end, after;
    if (next == '{') {
      const std::size_t close = rep.find('}', i + 2);
      if (close == std::string_view::npos) {
        ++i;
        continue;
      }
      begin = i + 2;
      end = close;
      after = close + 1;
    } else {
      begin = end = i + 1;
      while (end < rep.size() && is_ref_char(rep[end])) ++end;
      if (end == begin) {
        ++i;
        continue;
      }
      after = end;
    }
    flush(i);
    pieces.push_back({{}, group_index(re, rep.substr(begin, end - begin)), true});
    literal = i = after;
  }
  flush(rep.size());
  return pieces;
}

}  // namespace

std::expected<std::unique_ptr<re2::RE2>, std::string> compile_regex(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return std::unexpected(re->error());
  return re;
}

std::string regex_replace(const re2::RE2& re, std::string_view input, std::string_view replacement, bool all) {
  if (!re.ok()) return std::string(input);
  if (input.data() == nullptr) input = std::string_view("", 0);
  const std::vector<Piece> pieces = parse_template(re, replacement);
  int groups = 1;
  for (const Piece& p : pieces) {
    if (p.is_group) groups = std::max(groups, p.group + 1);
  }
  std::vector<re2::StringPiece> match(static_cast<std::size_t>(groups));
  const re2::StringPiece text(input.data(), input.size());

  std::string out;
  std::size_t copied = 0;  // input before this is already in `out`
  std::size_t start = 0;   // where the next search begins
  bool have_last = false;
  std::size_t last_end = 0;
  while (start <= input.size()) {
    if (!re.Match(text, start, input.size(), re2::RE2::UNANCHORED, match.data(), groups)) break;
    const auto begin = static_cast<std::size_t>(match[0].data() - input.data());
    const std::size_t end = begin + match[0].size();
    if (begin == end && have_last && end == last_end) {
      // An empty match where the previous one ended is not a match of its own.
      if (begin >= input.size()) break;
      start = begin + char_len(input, begin);
      continue;
    }
    out.append(input.substr(copied, begin - copied));
    for (const Piece& p : pieces) {
      if (!p.is_group) {
        out.append(p.text);
      } else if (p.group >= 0 && match[static_cast<std::size_t>(p.group)].data() != nullptr) {
        const re2::StringPiece& g = match[static_cast<std::size_t>(p.group)];
        out.append(g.data(), g.size());
      }
    }
    copied = end;
    have_last = true;
    last_end = end;
    if (!all) break;
    if (begin == end) {
      if (end >= input.size()) break;
      start = end + char_len(input, end);
    } else {
      start = end;
    }
  }
  out.append(input.substr(copied));
  return out;
}

std::string literal_replace(std::string_view input, std::string_view find, std::string_view replacement, bool all) {
  std::string out;
  if (find.empty()) {
    if (!all) {
      out.reserve(replacement.size() + input.size());
      out.append(replacement);
      out.append(input);
      return out;
    }
    for (std::size_t i = 0; i < input.size();) {
      const std::size_t n = char_len(input, i);
      out.append(replacement);
      out.append(input.substr(i, n));
      i += n;
    }
    out.append(replacement);
    return out;
  }
  std::size_t copied = 0;
  for (std::size_t at = input.find(find); at != std::string_view::npos; at = input.find(find, copied)) {
    out.append(input.substr(copied, at - copied));
    out.append(replacement);
    copied = at + find.size();
    if (!all) break;
  }
  out.append(input.substr(copied));
  return out;
}

}  // namespace vantrel::utils
