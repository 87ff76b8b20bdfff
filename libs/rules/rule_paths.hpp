// Where a matched rule sends a request: the request record the rule tester
// builds from a URL, a forward target with the captured path appended, and the
// local file a map-local rule serves, kept inside its mapped directory.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "rules/request_context.hpp"
#include "utils/error.hpp"

namespace vantrel::rules {

// The request as matching sees `url` (the rule tester's input): scheme, host
// and path as the URL parser normalises them, method GET, the query decoded as
// form data (the last of a repeated name wins), no headers, and the port only
// when the URL names one other than the scheme's default. A text that does not
// parse fails with InvalidHttpRequest "Failed to parse URL: <reason>".
utils::Result<RuleRequestContext> request_context_from_url(std::string_view url);

// `base` with `segments` appended as further path segments. A base that parses
// as a URL keeps its query and fragment and gets the segments escaped as its
// path needs; any other base is joined as plain text. No segments, or only
// empty ones, give the base unchanged.
std::string join_target_path(std::string_view base, std::span<const std::string> segments);

// A relative path as given (leading "/" ignored) that stays where it starts:
// a ".." component fails with InvalidHttpRequest "非法路径: 包含上级目录", and
// a NUL byte, which no path can hold, with "非法路径: 包含空字符".
utils::Result<void> check_relative_path(std::string_view text);

// The local path a map-local rule serves: `segments` joined with "/" (or, with
// none, `request_path`), percent-decoded once, leading "/" removed, joined onto
// `base_dir`; the base itself for an empty rest. The decoded rest must pass
// check_relative_path, so an encoded ".." or "/" cannot leave the directory.
// Looks at the text only (it runs where nothing may block); the reader
// resolves the result with resolve_local_path_within before opening it.
utils::Result<std::string> check_local_path_safety(std::string_view base_dir, std::string_view request_path,
                                                   std::span<const std::string> segments);

// `joined_path` (a result of check_local_path_safety on `base_dir`) with its
// symbolic links resolved as far as it exists. Fails with InvalidHttpRequest
// "非法路径: 指向映射目录之外" when that lies outside the resolved `base_dir`, so
// a link inside the mapped directory cannot serve a file elsewhere; with an Io
// error when the file system cannot be asked. Blocks: call it on the blocking
// pool, and open the path it returns.
utils::Result<std::filesystem::path> resolve_local_path_within(const std::filesystem::path& base_dir,
                                                               const std::filesystem::path& joined_path);

}  // namespace vantrel::rules
