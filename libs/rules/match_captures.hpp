// What a matching rule's host and path matchers captured, for action values to
// refer to by position ($1) or by name ($ver).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vantrel::rules {

struct MatchCaptures {
  // The host matcher's captures, then the path matcher's; $1 is the first.
  std::vector<std::string> ordered;
  // The path matcher's ordered captures alone.
  std::vector<std::string> path_captures;
  // Named captures of templates; the path's text wins over the host's.
  std::map<std::string, std::string, std::less<>> named;

  bool empty() const noexcept { return ordered.empty() && path_captures.empty() && named.empty(); }

  // Appends `next.ordered`, inserts `next.named` over equal names, and takes
  // `next.path_captures` when it holds any.
  void merge(MatchCaptures&& next);

  friend bool operator==(const MatchCaptures&, const MatchCaptures&) = default;
};

}  // namespace vantrel::rules
