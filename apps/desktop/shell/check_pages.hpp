// The check result pages of the interface's files: "/success.html" (the
// connection goes through the proxy) and "/failed.html" (it does not). Each
// carries the machine-readable JSON element `kelvoran`. The success page is
// the very text the check-page writer puts on disk for the proxy to serve,
// with the style nonce token added as the build adds it to every page.
#pragma once

#include "shell/inline_sources.hpp"

namespace vantrel::app::shell {

const PreparedPage& success_page();
const PreparedPage& failed_page();

}  // namespace vantrel::app::shell
