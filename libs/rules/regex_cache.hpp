// Compiled regular expressions of the rules, shared by everything that tests a
// rule's pattern: the matcher, templates, response filters, the rule tester.
// A pattern is compiled once and kept while it is in use or among the most
// recently asked for; a pattern RE2 refuses answers "no pattern" (it never
// matches) and is reported once per text, also when it is asked for again
// after the cache dropped it.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <re2/re2.h>

namespace vantrel::rules {

class RegexCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 2048;

  explicit RegexCache(std::size_t capacity = kDefaultCapacity);

  // The compiled pattern (RE2's default options: UTF-8, case-sensitive, "."
  // not matching a line feed), or nullptr when RE2 refuses it. The first refusal
  // is logged with RE2's reason, naming `written`: the text the user wrote when
  // `pattern` was built from it (a wildcard, a template), else the pattern.
  std::shared_ptr<const re2::RE2> get(std::string_view pattern, std::string_view written = {});

  // The compiled pattern when it is held compiled; nullptr when it is not
  // held or was refused. Never compiles, never reports.
  std::shared_ptr<const re2::RE2> find(std::string_view pattern) const;

  // Patterns currently held, refused ones included.
  std::size_t size() const;

 private:
  struct Entry {
    std::string pattern;
    std::shared_ptr<const re2::RE2> regex;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex mutex_;
  std::size_t capacity_;
  // Most recently used first; the index points into it.
  std::list<Entry> entries_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator, Hash, std::equal_to<>> index_;
  // The refused texts already reported; bounded, as rule texts are.
  std::unordered_set<std::string, Hash, std::equal_to<>> reported_;
};

// The process-wide cache of the rule engine.
RegexCache& shared_regex_cache();

}  // namespace vantrel::rules
