// A request as the forward-rule matcher sees it. The engines build one per
// request (and per HTTP/2 stream) and set its method before matching; the rule
// tester builds one from a URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/header_map.hpp"

namespace vantrel::rules {

// The request's header fields as matching reads them: a view of the engine's
// own map, so no request pays for a copy of its headers. The map must outlive
// the view and stay unchanged while rules are matched. Empty by default (the
// record built from a URL has no headers).
class RequestHeaders {
 public:
  using value_type = utils::HeaderMap::value_type;
  using const_iterator = utils::HeaderMap::const_iterator;

  RequestHeaders() = default;
  explicit RequestHeaders(const utils::HeaderMap& headers) noexcept : headers_(&headers) {}

  // In the map's order.
  const_iterator begin() const noexcept { return headers_ ? headers_->begin() : const_iterator{}; }
  const_iterator end() const noexcept { return headers_ ? headers_->end() : const_iterator{}; }
  std::size_t size() const noexcept { return headers_ ? headers_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }

  // Exact, byte-for-byte name; nullptr when absent.
  const std::string* find(std::string_view name) const noexcept;
  // The first field whose name equals `name` ignoring ASCII letter case only.
  const std::string* find_ignore_ascii_case(std::string_view name) const noexcept;

  // The same fields in the same order.
  friend bool operator==(const RequestHeaders& a, const RequestHeaders& b) noexcept;

 private:
  const utils::HeaderMap* headers_ = nullptr;
};

struct RuleRequestContext {
  // "http" or "https" as the engine determines it.
  std::string scheme;
  // Destination host name, without port.
  std::string host;
  // The request target up to (not including) its first "?".
  std::string path;
  // Starts as "GET"; the engine puts the request's own method in place.
  std::string method = "GET";
  // Raw query pieces: no percent-decoding, the last of a repeated name wins.
  std::unordered_map<std::string, std::string> query;
  // One value per header name, as the engine holds them.
  RequestHeaders headers;
  // Always set by the engines; may be absent in a record built from a URL.
  std::optional<std::uint16_t> port;

  friend bool operator==(const RuleRequestContext&, const RuleRequestContext&) = default;
};

// The name the HTTP/1 wire layer uses for the same record.
using RuleMatchRequest = RuleRequestContext;

}  // namespace vantrel::rules
