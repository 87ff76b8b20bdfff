// Capture references in action values: "$1" is the first ordered capture, "$ver"
// the named capture ver. A reference is "$" followed by a letter or "_" and then
// word characters (a name), or by a run of digits (a number); both classes are
// Unicode's, so a name may continue with non-ASCII letters. A number that is 0,
// past the list or too long for a machine word, a digit run that is not ASCII,
// and an unknown name all become empty text. Anything else, a lone "$"
// included, is copied as it is; a captured text is inserted literally.
#pragma once

#include <string>
#include <string_view>

#include "rules/match_captures.hpp"

namespace vantrel::rules {

// One left-to-right scan; a value without references comes back as a plain copy.
std::string substitute_template_vars(std::string_view value, const MatchCaptures& captures);

}  // namespace vantrel::rules
