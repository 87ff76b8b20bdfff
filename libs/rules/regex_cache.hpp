// Compiled regular expressions of the rules, shared by everything that tests a
// rule's pattern: the matcher, templates, response filters, the rule tester.
// A pattern is compiled once and kept while it is in use or among the most
// recently asked for; a pattern RE2 refuses is reported once and then answers
// "no pattern" (it never matches) without being compiled again.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <re2/re2.h>

namespace vantrel::rules {

class RegexCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 2048;

  explicit RegexCache(std::size_t capacity = kDefaultCapacity);

  // The compiled pattern (RE2's default options: UTF-8, case-sensitive, "."
  // not matching a line feed), or nullptr when RE2 refuses it; the first refusal
  // of a pattern is logged with RE2's reason.
  std::shared_ptr<const re2::RE2> get(std::string_view pattern);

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
};

// The process-wide cache of the rule engine.
RegexCache& shared_regex_cache();

}  // namespace vantrel::rules
