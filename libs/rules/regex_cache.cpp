#include "rules/regex_cache.hpp"

#include "utils/log.hpp"
#include "utils/process_registry.hpp"
#include "utils/regex_replace.hpp"
#include "utils/text.hpp"

namespace vantrel::rules {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_rules::forward_engine");
  return logger;
}

// Past this many distinct refused texts, further ones are reported each time
// they are compiled again.
constexpr std::size_t kMaxReportedRefusals = 4096;

}  // namespace

RegexCache::RegexCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::shared_ptr<const re2::RE2> RegexCache::get(std::string_view pattern, std::string_view written) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(pattern); it != index_.end()) {
      entries_.splice(entries_.begin(), entries_, it->second);
      return it->second->regex;
    }
  }
  // Compiled outside the lock: a large pattern does not hold up other lookups.
  std::shared_ptr<const re2::RE2> regex;
  auto compiled = utils::compile_regex(pattern);
  if (compiled) {
    regex = std::move(*compiled);
  }
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(pattern); it != index_.end()) {
    // Another thread compiled it meanwhile; keep theirs.
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->regex;
  }
  if (!compiled) {
    const std::string_view shown = written.empty() ? pattern : written;
    if (!reported_.contains(shown)) {
      if (reported_.size() < kMaxReportedRefusals) reported_.emplace(shown);
      VANTREL_LOG_WARN(log(), "[规则匹配] 正则表达式无法编译，该条件不会匹配: pattern={} error={}",
                       utils::debug_quote(shown), compiled.error());
    }
  }
  entries_.push_front(Entry{std::string(pattern), regex});
  index_.emplace(entries_.front().pattern, entries_.begin());
  while (entries_.size() > capacity_) {
    index_.erase(entries_.back().pattern);
    entries_.pop_back();
  }
  return regex;
}

std::shared_ptr<const re2::RE2> RegexCache::find(std::string_view pattern) const {
  std::lock_guard lock(mutex_);
  auto it = index_.find(pattern);
  return it == index_.end() ? nullptr : it->second->regex;
}

std::size_t RegexCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

RegexCache& shared_regex_cache() {
  struct Slot {
    RegexCache cache;
  };
  return utils::process_registry().get<Slot>().cache;
}

}  // namespace vantrel::rules
