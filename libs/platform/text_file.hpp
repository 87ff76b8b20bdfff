// Reading a whole text file that a user may have replaced by anything: only a
// regular file is read (a FIFO or a device in its place would block the read or
// never end), and its bytes must be UTF-8.
#pragma once

#include <filesystem>
#include <string>

#include "utils/error.hpp"

namespace vantrel::platform {

// The file's text. An Io error with the system's text, "not a regular file" or
// "stream did not contain valid UTF-8".
utils::Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace vantrel::platform
