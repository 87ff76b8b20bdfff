// The check page's files: `index.html` and `favicon.ico` in the "kelvoran"
// folder of the data directory, which the built-in check-page rule serves so
// that a browser can see its traffic goes through the proxy. Both files are
// fixed in the program and rewritten at every start, early in the shell's
// set-up, before the proxy listens.
#pragma once

#include <filesystem>
#include <string>

namespace vantrel::platform {

// The page written as `index.html`: the check's success page, with CR LF line
// ends. The interface's own "/success.html" is made from this same text.
const std::string& kelvoran_index_html();

// Into the data directory of the process-wide configuration
// (`global_app_config`), where the built-in rule looks too.
void write_kelvoran_assets();

// Creates `data_dir`/kelvoran with any missing parents (new folders 0700) and
// writes both files in place. Failures are warn events only: a folder that
// cannot be made stops here; a file that cannot be written does not stop the
// other.
void write_kelvoran_assets(const std::filesystem::path& data_dir);

}  // namespace vantrel::platform
