// Content types for bodies the rule actions make up: by file extension (a
// case-insensitive table with charsets on text types), by file path (an exact-case
// table without charsets), and guessed from a body text when a rule gave none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel::utils {

// Extension without the dot, lower-cased (Unicode) first; unknown ones give
// "application/octet-stream".
std::string_view mime_from_extension(std::string_view extension);

// Exact-case lookup in the path table; error "No mime type found for extension: {}".
Result<std::string> lookup_mime_by_extension(std::string_view extension);

// The path table entry for the file name's extension (after its last dot; a name
// whose only dot leads has none); error "No extension found for path: {}".
Result<std::string> mime_from_path(std::string_view path);

// "application/json", "text/html", "application/xml" or "text/plain".
std::string_view sniff_text_content_type(std::string_view body);

std::string content_type_or_sniffed(const std::optional<std::string>& content_type, std::string_view body);

// Map-local labelling: the rule's content type, else the extension table when it
// knows the extension, else the path table, else "application/octet-stream".
std::string content_type_for_local_file(std::string_view path, const std::optional<std::string>& rule_content_type);

}  // namespace vantrel::utils
