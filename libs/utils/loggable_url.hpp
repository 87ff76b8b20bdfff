// A URL as log lines show it: no user-info, query or fragment, which may carry
// credentials and tokens (the session record keeps the whole URL).
#pragma once

#include <string>
#include <string_view>

namespace vantrel::utils {

// Works on the text as given, so a URL that does not parse is still cut.
std::string loggable_url(std::string_view url);

}  // namespace vantrel::utils
