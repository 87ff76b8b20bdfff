#include "rules/string_matcher.hpp"

#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "rules/regex_cache.hpp"

namespace vantrel::rules {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Length of the character RE2's "." takes at `i` (UTF-8 mode, default flags),
// 0 where it takes none: a line feed, the end, or bytes that are no character.
// RE2 loosens its ranges above U+007F ([C2-DF], [E0-EF], [F0-F4] leads, each
// with its count of [80-BF] continuations), so surrogates and overlong three-
// and four-byte forms count as characters here too.
std::size_t dot_len(std::string_view t, std::size_t i) noexcept {
  if (i >= t.size()) return 0;
  const auto c = static_cast<unsigned char>(t[i]);
  if (c < 0x80) return c == '\n' ? 0 : 1;
  const std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || t.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// One character of the plain wildcard form: a line feed is one, and so is a
// byte that starts no character.
std::size_t char_len(std::string_view t, std::size_t i) noexcept {
  if (t[i] == '\n') return 1;
  const std::size_t n = dot_len(t, i);
  return n == 0 ? 1 : n;
}

// A pattern cut at its stars into segments of literal runs and one-character
// wildcards, matched as RE2 matches "^S0(.*?)S1(.*?)...Sk$". Each star takes
// the shortest run that lets the rest match, left to right, which is exactly
// the leftmost place of the next segment: moving a segment left never breaks
// what follows (its gap only shrinks, and a segment holding a line feed cannot
// overlap a later place of itself), so no backtracking is needed. Cost: at most
// |pattern| x |text| steps, no allocation.
class GlobPattern {
 public:
  void add_literal(std::string_view bytes) {
    if (bytes.empty()) return;
    Segment& s = segments_.back();
    atoms_.push_back(Atom{static_cast<std::uint32_t>(literals_.size()), static_cast<std::uint32_t>(bytes.size())});
    ++s.end;
    literals_.append(bytes);
    if (s.fixed_size != npos) s.fixed_size += bytes.size();
  }
  void add_any_char() {
    atoms_.push_back(Atom{0, 0});
    Segment& s = segments_.back();
    ++s.end;
    s.fixed_size = npos;
  }
  void add_star() {
    const auto at = static_cast<std::uint32_t>(atoms_.size());
    segments_.push_back(Segment{at, at, 0});
  }
  std::size_t stars() const noexcept { return segments_.size() - 1; }

  bool matches(std::string_view text) const noexcept {
    return run(text, [](std::size_t, std::size_t, std::size_t) {});
  }
  // The texts the stars took, in order; false when the text does not fit.
  bool star_texts(std::string_view text, std::vector<std::string>& out) const {
    out.reserve(stars());
    return run(text, [&](std::size_t, std::size_t b, std::size_t e) { out.emplace_back(text.substr(b, e - b)); });
  }

 private:
  struct Atom {
    std::uint32_t offset;
    std::uint32_t size;  // 0: any one character
  };
  struct Segment {
    std::uint32_t begin;
    std::uint32_t end;
    std::size_t fixed_size;  // bytes, npos when it holds a one-character wildcard
  };

  // Where `s` ends when it starts at `pos`, npos when it does not fit there.
  std::size_t match_at(const Segment& s, std::string_view t, std::size_t pos) const noexcept {
    for (std::uint32_t a = s.begin; a < s.end; ++a) {
      const Atom& atom = atoms_[a];
      if (atom.size == 0) {
        const std::size_t n = dot_len(t, pos);
        if (n == 0) return npos;
        pos += n;
      } else {
        if (t.size() - pos < atom.size || std::memcmp(t.data() + pos, literals_.data() + atom.offset, atom.size) != 0) {
          return npos;
        }
        pos += atom.size;
      }
    }
    return pos;
  }

  // Walks whole characters from `from` to exactly `to`; a star takes no other run.
  static bool star_run(std::string_view t, std::size_t& from, std::size_t to) noexcept {
    while (from < to) {
      const std::size_t n = dot_len(t, from);
      if (n == 0) return false;
      from += n;
    }
    return from == to;
  }

  template <class OnStar>
  bool run(std::string_view t, OnStar&& on_star) const {
    std::size_t end = match_at(segments_[0], t, 0);
    if (end == npos) return false;
    if (segments_.size() == 1) return end == t.size();
    for (std::size_t i = 1; i < segments_.size(); ++i) {
      const Segment& s = segments_[i];
      const bool last = i + 1 == segments_.size();
      const std::size_t star_begin = end;
      std::size_t at = npos;
      std::size_t walked = star_begin;
      if (last && s.fixed_size != npos) {
        // Pinned to the end of the text.
        if (t.size() - star_begin < s.fixed_size) return false;
        at = t.size() - s.fixed_size;
        if (match_at(s, t, at) != t.size() || !star_run(t, walked, at)) return false;
        end = t.size();
      } else if (s.begin < s.end && atoms_[s.begin].size != 0) {
        // Starts with a literal: jump between its occurrences.
        const std::string_view first(literals_.data() + atoms_[s.begin].offset, atoms_[s.begin].size);
        std::size_t from = star_begin;
        while (true) {
          at = t.find(first, from);
          if (at == npos) return false;
          // Once the star cannot walk up to an occurrence, it cannot reach a later one.
          while (walked < at) {
            const std::size_t n = dot_len(t, walked);
            if (n == 0) return false;
            walked += n;
          }
          // Past it: the occurrence starts inside a character.
          if (walked == at) {
            end = match_at(s, t, at);
            if (end != npos && (!last || end == t.size())) break;
          }
          from = at + 1;
        }
      } else {
        // Starts with a one-character wildcard (or is empty): try each character.
        at = star_begin;
        while (true) {
          end = match_at(s, t, at);
          if (end != npos && (!last || end == t.size())) break;
          const std::size_t n = dot_len(t, at);
          if (n == 0) return false;
          at += n;
        }
      }
      on_star(i - 1, star_begin, at);
    }
    return true;
  }

  std::string literals_;
  std::vector<Atom> atoms_;
  std::vector<Segment> segments_{Segment{0, 0, 0}};
};

std::string quote_regex(std::string_view text) { return re2::RE2::QuoteMeta(re2::StringPiece(text.data(), text.size())); }

// The wildcard cut at its stars, or nothing when RE2 refuses its regular
// expression form (invalid UTF-8, too large).
std::optional<GlobPattern> compile_wildcard(std::string_view pattern) {
  GlobPattern glob;
  std::string regex = "^";
  std::size_t run = 0;
  const auto flush = [&](std::size_t to) {
    glob.add_literal(pattern.substr(run, to - run));
    regex += quote_regex(pattern.substr(run, to - run));
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '*' && pattern[i] != '?') continue;
    flush(i);
    run = i + 1;
    if (pattern[i] == '*') {
      glob.add_star();
      regex += "(.*?)";
    } else {
      glob.add_any_char();
      regex += '.';
    }
  }
  flush(pattern.size());
  regex += '$';
  if (shared_regex_cache().get(regex, pattern) == nullptr) return std::nullopt;
  return glob;
}

struct CompiledTemplate {
  GlobPattern glob;
  std::vector<std::string> names;
};

// The template cut at its names; nothing when a name comes twice or RE2 does
// not read the expression as exactly these groups in this order (a name it
// refuses, or one holding syntax of its own such as ">").
std::optional<CompiledTemplate> compile_template(std::string_view tmpl) {
  CompiledTemplate out;
  std::string regex = "^";
  std::string literal;
  const auto flush = [&] {
    out.glob.add_literal(literal);
    regex += quote_regex(literal);
    literal.clear();
  };
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] != '{') {
      literal += tmpl[i++];
      continue;
    }
    const std::size_t close = tmpl.find('}', i + 1);
    const std::string_view name =
        tmpl.substr(i + 1, close == npos ? std::string_view::npos : close - i - 1);
    if (close != npos && !name.empty()) {
      flush();
      out.glob.add_star();
      out.names.emplace_back(name);
      regex += "(?P<";
      regex += name;
      regex += ">.*?)";
      i = close + 1;
    } else {
      literal += '{';
      literal += name;
      if (close != npos) literal += '}';
      i = close == npos ? tmpl.size() : close + 1;
    }
  }
  flush();
  regex += '$';

  std::unordered_set<std::string_view> seen;
  for (const auto& name : out.names) {
    if (!seen.insert(name).second) return std::nullopt;
  }
  const auto re = shared_regex_cache().get(regex, tmpl);
  if (re == nullptr || re->NumberOfCapturingGroups() != static_cast<int>(out.names.size())) return std::nullopt;
  const auto& groups = re->NamedCapturingGroups();
  if (groups.size() != out.names.size()) return std::nullopt;
  for (std::size_t k = 0; k < out.names.size(); ++k) {
    const auto it = groups.find(out.names[k]);
    if (it == groups.end() || it->second != static_cast<int>(k + 1)) return std::nullopt;
  }
  return out;
}

std::optional<MatchCaptures> template_captures(const CompiledTemplate& t, std::string_view text) {
  MatchCaptures out;
  if (!t.glob.star_texts(text, out.ordered)) return std::nullopt;
  for (std::size_t k = 0; k < t.names.size(); ++k) out.named.insert_or_assign(t.names[k], out.ordered[k]);
  return out;
}

}  // namespace

// What a matcher keeps besides its type and value: the cut wildcard or
// template, or the compiled regular expression (null: refused, never matches).
struct StringMatcher::Compiled {
  std::optional<GlobPattern> wildcard;
  std::optional<CompiledTemplate> tmpl;
  std::shared_ptr<const re2::RE2> regex;
};

std::string_view debug_name(StringMatcherType v) noexcept {
  static constexpr std::string_view kNames[] = {"Exact", "Wildcard", "Regex", "Exists", "Template"};
  const auto i = static_cast<std::size_t>(v);
  return i < std::size(kNames) ? kNames[i] : std::string_view("?");
}

void debug_fmt(utils::debug::Formatter& f, StringMatcherType v) { f.raw(debug_name(v)); }

StringMatcher::StringMatcher(StringMatcherType matcher_type, std::string value)
    : matcher_type_(matcher_type), value_(std::move(value)) {
  auto compiled = std::make_shared<Compiled>();
  switch (matcher_type_) {
    case StringMatcherType::Wildcard:
      compiled->wildcard = compile_wildcard(value_);
      break;
    case StringMatcherType::Template:
      compiled->tmpl = compile_template(value_);
      break;
    case StringMatcherType::Regex:
      compiled->regex = shared_regex_cache().get(value_);
      break;
    case StringMatcherType::Exact:
    case StringMatcherType::Exists:
      break;
  }
  compiled_ = std::move(compiled);
}

StringMatcher StringMatcher::from_config(const StringMatcherConfig& config) {
  static_assert(static_cast<int>(StringMatcherTypeConfig::Template) == static_cast<int>(StringMatcherType::Template));
  return StringMatcher(static_cast<StringMatcherType>(config.matcher_type), config.value);
}

bool StringMatcher::is_match(std::string_view text) const {
  switch (matcher_type_) {
    case StringMatcherType::Wildcard:
      return wildcard_match(value_, text);
    case StringMatcherType::Exact:
    case StringMatcherType::Regex:
    case StringMatcherType::Exists:
    case StringMatcherType::Template:
      return matches_for_captures(text);
  }
  return false;
}

bool StringMatcher::matches_for_captures(std::string_view text) const {
  switch (matcher_type_) {
    case StringMatcherType::Exact:
      return text == value_;
    case StringMatcherType::Wildcard:
      return compiled_->wildcard && compiled_->wildcard->matches(text);
    case StringMatcherType::Regex:
      return compiled_->regex && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *compiled_->regex);
    case StringMatcherType::Exists:
      return true;
    case StringMatcherType::Template:
      return compiled_->tmpl && compiled_->tmpl->glob.matches(text);
  }
  return false;
}

std::optional<MatchCaptures> StringMatcher::captures(std::string_view text) const {
  switch (matcher_type_) {
    case StringMatcherType::Wildcard: {
      if (!compiled_->wildcard) return std::nullopt;
      MatchCaptures out;
      if (!compiled_->wildcard->star_texts(text, out.ordered)) return std::nullopt;
      return out;
    }
    case StringMatcherType::Template:
      if (!compiled_->tmpl) return std::nullopt;
      return template_captures(*compiled_->tmpl, text);
    case StringMatcherType::Exact:
    case StringMatcherType::Regex:
    case StringMatcherType::Exists:
      if (!matches_for_captures(text)) return std::nullopt;
      return MatchCaptures{};
  }
  return std::nullopt;
}

void debug_fmt(utils::debug::Formatter& f, const StringMatcher& m) {
  f.debug_struct("StringMatcher").field("matcher_type", m.matcher_type()).field("value", m.value()).finish();
}

// Greedy with a return to the last star: equivalent to trying every suffix at
// each star, in |pattern| x |text| steps at most.
bool wildcard_match(std::string_view pattern, std::string_view text) noexcept {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star_p = npos;  // pattern position after the last star
  std::size_t star_t = 0;     // where that star's run currently ends
  while (t < text.size()) {
    if (p < pattern.size()) {
      if (pattern[p] == '*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      if (pattern[p] == '?') {
        ++p;
        t += char_len(text, t);
        continue;
      }
      const std::size_t pn = char_len(pattern, p);
      const std::size_t tn = char_len(text, t);
      if (pn == tn && pattern.compare(p, pn, text, t, tn) == 0) {
        p += pn;
        t += tn;
        continue;
      }
    }
    if (star_p == npos) return false;
    p = star_p;
    star_t += char_len(text, star_t);
    t = star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<MatchCaptures> match_template(std::string_view template_text, std::string_view text) {
  const auto compiled = compile_template(template_text);
  if (!compiled) return std::nullopt;
  return template_captures(*compiled, text);
}

}  // namespace vantrel::rules
