// Capture references in action values: "$1" is the first ordered capture, "$ver"
// the named capture ver. A reference is "$" followed by a letter or "_" and then
// word characters (a name), or by a run of digits (a number); both classes are
// Unicode's, so a name may continue with non-ASCII letters. A number that is 0,
// past the list or too long for a machine word, a digit run that is not ASCII,
// and an unknown name all become empty text. Anything else, a lone "$"
// included, is copied as it is; a captured text is inserted literally.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rules/match_captures.hpp"

namespace vantrel::rules {

// One left-to-right scan; a value without references comes back as a plain copy.
std::string substitute_template_vars(std::string_view value, const MatchCaptures& captures);

// One reference's replacement: where it starts in the result, and the captured
// text it put there (empty for a reference to nothing).
struct TemplateInsertion {
  std::size_t offset = 0;
  std::string_view text;
};

// The same, listing each replacement in order in `insertions` (cleared first),
// for callers that must check what the captures put into a path.
std::string substitute_template_vars(std::string_view value, const MatchCaptures& captures,
                                     std::vector<TemplateInsertion>& insertions);

}  // namespace vantrel::rules
