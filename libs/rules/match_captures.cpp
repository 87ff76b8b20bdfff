#include "rules/match_captures.hpp"

#include <iterator>

namespace vantrel::rules {

void MatchCaptures::merge(MatchCaptures&& next) {
  ordered.insert(ordered.end(), std::make_move_iterator(next.ordered.begin()),
                 std::make_move_iterator(next.ordered.end()));
  for (auto& [name, text] : next.named) named.insert_or_assign(name, std::move(text));
  if (!next.path_captures.empty()) path_captures = std::move(next.path_captures);
}

}  // namespace vantrel::rules
