// A request as the forward-rule matcher sees it. The engines build one per
// request (and per HTTP/2 stream) and set its method before matching; the rule
// tester builds one from a URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace vantrel::rules {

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
  std::unordered_map<std::string, std::string> headers;
  // Always set by the engines; may be absent in a record built from a URL.
  std::optional<std::uint16_t> port;

  friend bool operator==(const RuleRequestContext&, const RuleRequestContext&) = default;
};

// The name the HTTP/1 wire layer uses for the same record.
using RuleMatchRequest = RuleRequestContext;

}  // namespace vantrel::rules
