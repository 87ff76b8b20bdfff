#include "protocols/engines/http1/parser.hpp"

#include "utils/log.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::http1 {
namespace {

constexpr std::string_view kLogTarget = "vantrel_protocols::engines::http1::parser";

using utils::is_ascii;

// Whether `value`, lower-cased, contains `needle` (lower-case ASCII).
bool contains_lowercased(std::string_view value, std::string_view needle) {
  if (is_ascii(value)) {
    if (needle.size() > value.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= value.size(); ++i) {
      if (utils::eq_ignore_ascii_case(value.substr(i, needle.size()), needle)) return true;
    }
    return false;
  }
  return utils::to_lowercase(value).find(needle) != std::string::npos;
}

bool keep_alive(const HeaderMap& headers, std::uint8_t minor_version) {
  const std::string* connection = find_header(headers, "connection");
  if (connection == nullptr) return minor_version != 0;
  // "close" wins over "keep-alive" when both are listed.
  if (contains_lowercased(*connection, "close")) return false;
  if (contains_lowercased(*connection, "keep-alive")) return true;
  return minor_version != 0;
}

std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

MergeResult merge(HeaderMap& headers, std::string name, std::string value, bool join_cookies) {
  const std::string* held = headers.find(name);
  if (held == nullptr) {
    headers.emplace_back(std::move(name), std::move(value));
    return MergeResult::Inserted;
  }
  if (utils::eq_ignore_ascii_case(name, "content-length")) {
    // Framing values compare as ASCII: Unicode white space is not trimmed away.
    if (trim_ows(*held) == trim_ows(value)) return MergeResult::Merged;
    static const auto log = utils::log::logger(kLogTarget);
    if (log->should_log(spdlog::level::warn)) {
      VANTREL_LOG_WARN(log, "Conflicting duplicate Content-Length detected, keeping first value: first='{}' second='{}'", *held,
                value);
    }
    return MergeResult::ContentLengthConflict;
  }
  const std::string_view separator = HeaderMap::fold_separator(name, join_cookies);
  headers.fold(std::move(name), std::move(value), separator);
  return MergeResult::Merged;
}

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  if (is_ascii(a) && is_ascii(b)) return utils::eq_ignore_ascii_case(a, b);
  // Full lower-casing can map a non-ASCII letter onto ASCII (KELVIN SIGN is 'k').
  return utils::to_lowercase(a) == utils::to_lowercase(b);
}

const std::string* find_header(const HeaderMap& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (header_name_equals(k, name)) return &v;
  }
  return nullptr;
}

bool is_chunked(const HeaderMap& headers) { return transfer_coding(headers) == TransferCoding::Chunked; }

std::optional<std::uint64_t> content_length(const HeaderMap& headers) {
  // A chunked coding beside it does not change what the field says.
  std::optional<std::uint64_t> value;
  for (const auto& [k, v] : headers) {
    if (!utils::eq_ignore_ascii_case(k, "content-length")) continue;
    const auto n = parse_content_length(v);
    if (!n || (value && *value != *n)) return std::nullopt;
    value = n;
  }
  return value;
}

bool request_keep_alive(const Http1Request& request) { return keep_alive(request.headers, request.minor_version); }

bool response_keep_alive(const Http1Response& response) {
  return keep_alive(response.headers, response.minor_version);
}

bool request_has_body(const Http1Request& request) {
  for (const auto& [k, v] : request.headers) {
    if (utils::eq_ignore_ascii_case(k, "content-length") || utils::eq_ignore_ascii_case(k, "transfer-encoding")) {
      return true;
    }
  }
  return false;
}

bool response_has_body(const Http1Response& response) {
  auto framing = response_framing(response.headers, response.status_code);
  return !framing || framing->kind != FramingKind::None;
}

MergeResult merge_parsed_header_into_map(HeaderMap& headers, std::string name, std::string value) {
  return merge(headers, std::move(name), std::move(value), true);
}

MergeResult merge_header_into_map(HeaderMap& headers, std::string name, std::string value) {
  return merge(headers, std::move(name), std::move(value), false);
}

bool has_conflicting_content_lengths(const HeaderMap& headers) {
  const std::string* first = nullptr;
  for (const auto& [k, v] : headers) {
    if (!utils::eq_ignore_ascii_case(k, "content-length")) continue;
    if (first == nullptr) {
      first = &v;
    } else if (trim_ows(*first) != trim_ows(v)) {
      return true;
    }
  }
  return false;
}

}  // namespace vantrel::protocols::http1
