#include "protocols/engines/http1/parser.hpp"

#include <limits>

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

MergeResult merge(HeaderMap& headers, std::string name, std::string value, bool join_cookies) {
  std::string* held = headers.find(name);
  if (held == nullptr) {
    headers.emplace_back(std::move(name), std::move(value));
    return MergeResult::Inserted;
  }
  if (utils::eq_ignore_ascii_case(name, "content-length")) {
    if (utils::trim(*held) == utils::trim(value)) return MergeResult::Merged;
    static const auto log = utils::log::logger(kLogTarget);
    if (log->should_log(spdlog::level::warn)) {
      log->warn("Conflicting duplicate Content-Length detected, keeping first value: first='{}' second='{}'", *held,
                value);
    }
    return MergeResult::ContentLengthConflict;
  }
  std::string_view separator = ", ";
  if (utils::eq_ignore_ascii_case(name, "set-cookie")) {
    separator = "\n";
  } else if (join_cookies && utils::eq_ignore_ascii_case(name, "cookie")) {
    separator = "; ";
  }
  held->reserve(held->size() + separator.size() + value.size());
  held->append(separator);
  held->append(value);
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

bool is_chunked(const HeaderMap& headers) {
  const std::string* te = find_header(headers, "transfer-encoding");
  return te != nullptr && contains_lowercased(*te, "chunked");
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::uint64_t> content_length(const HeaderMap& headers) {
  const std::string* value = find_header(headers, "content-length");
  if (value == nullptr) return std::nullopt;
  return parse_content_length(*value);
}

bool request_keep_alive(const Http1Request& request) { return keep_alive(request.headers, request.minor_version); }

bool response_keep_alive(const Http1Response& response) {
  return keep_alive(response.headers, response.minor_version);
}

bool request_has_body(const Http1Request& request) {
  return find_header(request.headers, "content-length") != nullptr || is_chunked(request.headers);
}

bool response_has_body(const Http1Response& response) {
  const auto status = response.status_code;
  if (status < 200 || status == 204 || status == 304) return false;
  return find_header(response.headers, "content-length") != nullptr || is_chunked(response.headers);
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
    if (!header_name_equals(k, "content-length")) continue;
    if (first == nullptr) {
      first = &v;
    } else if (utils::trim(*first) != utils::trim(v)) {
      return true;
    }
  }
  return false;
}

}  // namespace vantrel::protocols::http1
