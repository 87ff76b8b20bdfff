// The environment read as the program's text: a variable counts only when it
// is set and holds valid UTF-8, the way the settings that come from it expect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/text.hpp"

namespace vantrel::platform {

// The value of `name` when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

using utils::is_valid_utf8;

}  // namespace vantrel::platform
