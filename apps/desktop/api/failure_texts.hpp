// The failure texts of the rule commands: a prefix naming the failed step and
// the error's display text, and the note of a change that runs unsaved.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel::app::api {

// Appended to the failure text of a change that already runs in the proxy
// when the document could not take it: the user learns that it is lost at
// the next start.
inline constexpr std::string_view kRunningNotSavedNote = " (the change is in effect now but was not saved)";

// `prefix` and the error's display text.
inline std::string failure_text(std::string_view prefix, const utils::ProxyError& error) {
  std::string text(prefix);
  text += error.to_string();
  return text;
}

// The same, with the note that the change runs unsaved.
inline std::string running_not_saved_text(std::string_view prefix, const utils::ProxyError& error) {
  return failure_text(prefix, error) + std::string(kRunningNotSavedNote);
}

}  // namespace vantrel::app::api
