// Header-map edits, the header lists of breakpoint snapshots and patches, and
// the Set-Cookie expansion.
#include "protocols/engines/http1/header_edit.hpp"

#include <cstddef>

#include "utils/text.hpp"

namespace vantrel::protocols::http1 {
namespace {

using utils::is_ascii;

HeaderMap::const_iterator first_matching(const HeaderMap& headers, std::string_view lowered) {
  auto it = headers.begin();
  while (it != headers.end() && !detail::name_lowercases_to(it->first, lowered)) ++it;
  return it;
}

// Removes every entry matching `lowered` except `keep`.
void remove_other_matching(HeaderMap& headers, std::string_view lowered, const HeaderMap::value_type& keep) {
  headers.erase_if([&](const HeaderMap::value_type& e) {
    return &e != &keep && detail::name_lowercases_to(e.first, lowered);
  });
}

}  // namespace

bool detail::name_lowercases_to(std::string_view name, std::string_view lowered) {
  if (is_ascii(name)) {
    if (name.size() != lowered.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (utils::ascii_to_lower(name[i]) != lowered[i]) return false;
    }
    return true;
  }
  // Full lower-casing can turn a non-ASCII letter into ASCII (KELVIN SIGN is 'k').
  return utils::to_lowercase(name) == lowered;
}

void set_header(HeaderMap& headers, std::string_view name, std::string_view value) {
  const std::string lowered = utils::to_lowercase(name);
  const auto at = first_matching(headers, lowered);
  if (at == headers.end()) {
    headers.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The first match takes the field, so that a replaced field keeps its place
  // in the head; the other spellings go.
  headers.rename(at, std::string(name));
  headers.assign(at, std::string(value));
  remove_other_matching(headers, lowered, *at);
}

void rename_header(HeaderMap& headers, std::string_view old_name, std::string_view new_name) {
  const auto at = first_matching(headers, utils::to_lowercase(old_name));
  if (at == headers.end()) return;
  remove_other_matching(headers, utils::to_lowercase(new_name), *at);
  // The removals above may have moved the renamed entry.
  const auto renamed = first_matching(headers, utils::to_lowercase(old_name));
  headers.rename(renamed, std::string(new_name));
}

std::vector<rules::HeaderEntry> collect_header_entries(const HeaderMap& headers) {
  std::vector<rules::HeaderEntry> entries;
  entries.reserve(headers.size());
  for (const auto& [name, value] : headers) entries.push_back({name, value});
  return entries;
}

std::vector<rules::HeaderEntry> collect_response_header_entries(const Http1Response& response) {
  std::vector<rules::HeaderEntry> entries;
  entries.reserve(response.headers.size() + response.set_cookies.size());
  for (const auto& [name, value] : response.headers) entries.push_back({name, value});
  for (const auto& cookie : response.set_cookies) entries.push_back({"Set-Cookie", cookie});
  return entries;
}

HeaderMap request_headers_to_map(std::span<const rules::HeaderEntry> entries) {
  HeaderMap map;
  map.reserve(entries.size());
  for (const auto& e : entries) {
    if (utils::trim(e.name).empty()) continue;
    map.set(e.name, e.value);
  }
  return map;
}

std::pair<HeaderMap, std::vector<std::string>> response_headers_to_map(std::span<const rules::HeaderEntry> entries) {
  std::pair<HeaderMap, std::vector<std::string>> out;
  out.first.reserve(entries.size());
  for (const auto& e : entries) {
    const auto trimmed = utils::trim(e.name);
    if (trimmed.empty()) continue;
    if (utils::eq_ignore_ascii_case(trimmed, "set-cookie")) {
      out.second.push_back(e.value);
    } else {
      out.first.set(e.name, e.value);
    }
  }
  return out;
}

std::vector<std::string> collect_set_cookie_values(const Http1Response& response) {
  std::vector<std::string> lines;
  lines.reserve(response.set_cookies.size());
  for (const auto& cookie : response.set_cookies) {
    const auto t = utils::trim(cookie);
    if (!t.empty()) lines.emplace_back(t);
  }
  for (const auto& [name, value] : response.headers) {
    if (!utils::eq_ignore_ascii_case(name, "set-cookie")) continue;
    std::string_view rest = value;
    while (true) {
      const auto nl = rest.find('\n');
      const auto t = utils::trim(rest.substr(0, nl));
      if (!t.empty()) lines.emplace_back(t);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return lines;
}

}  // namespace vantrel::protocols::http1
