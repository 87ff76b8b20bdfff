#pragma once
// Edits of an HTTP/1 message's header map, and the header lists that breakpoints
// show and bring back (Set-Cookie lines included).
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocols/engines/http1/parser.hpp"
#include "rules/breakpoint_records.hpp"

namespace vantrel::protocols::http1 {

// Removes every entry whose name, lower-cased by Unicode, equals `name`, then
// puts `name` (spelled as passed) with `value` where the first removed entry
// was, or at the end.
void set_header(HeaderMap& headers, std::string_view name, std::string_view value);

// Gives the first entry whose name equals `old_name` (Unicode lower-casing) the
// name `new_name`, keeping its value and place; every other entry named like
// `new_name` goes. No such entry: nothing changes.
void rename_header(HeaderMap& headers, std::string_view old_name, std::string_view new_name);

std::vector<rules::HeaderEntry> collect_header_entries(const HeaderMap& headers);
// The map's entries, then one "Set-Cookie" entry per element of the cookie list.
std::vector<rules::HeaderEntry> collect_response_header_entries(const Http1Response& response);

// Entries whose name is blank are skipped; a later entry of exactly the same
// name replaces an earlier one.
HeaderMap request_headers_to_map(std::span<const rules::HeaderEntry> entries);
// As above, but Set-Cookie entries (any case, blanks around the name) go to the
// returned cookie list instead of the map.
std::pair<HeaderMap, std::vector<std::string>> response_headers_to_map(std::span<const rules::HeaderEntry> entries);

// One text per Set-Cookie line to write: the cookie list, trimmed, then the
// line-feed-joined values of any set-cookie map entries, split and trimmed;
// blank lines dropped.
std::vector<std::string> collect_set_cookie_values(const Http1Response& response);

namespace detail {
// Whether `name`, lower-cased by Unicode, is `lowered` byte for byte; ASCII names
// are compared in place.
bool name_lowercases_to(std::string_view name, std::string_view lowered);
}  // namespace detail

}  // namespace vantrel::protocols::http1
