#pragma once
// Where a proxied request goes, decided once per exchange from its head: an
// absolute-form target names the destination itself and any Host field is
// ignored (RFC 9112 section 3.2.2); an origin-form target goes where its Host
// field says. The rule match, the bypass decision, the connection and the
// record all use this one answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel::protocols::exchange {

struct Destination {
  // "http" or "https", lower case.
  std::string scheme = "http";
  // The host without brackets or port, as the client wrote it.
  std::string host;
  std::uint16_t port = 80;
  // "host:port" ("[v6]:port"), the port filled in from the scheme when absent.
  std::string authority;
  // What the Host field sent on carries: the authority as the client wrote it.
  std::string host_value;
  // The target the destination gets, as the client sent it (see origin_form_target).
  std::string origin_target;
  // The client used the absolute form.
  bool absolute = false;
};

// `host_field` is the request's first Host value, or null. Errors are
// InvalidHttpRequest: "缺少 Host 头" for an origin-form request without Host,
// the Host parser's texts for a malformed authority.
utils::Result<Destination> parse_destination(std::string_view target, const std::string* host_field);

// An absolute "http://" or "https://" target (scheme in any case) less its
// scheme and authority, byte for byte: no dot segments removed, no escapes
// added or decoded. An empty path becomes "/"; a fragment is cut. Any other
// target is returned unchanged.
std::string origin_form_target(std::string_view target);

// The authority of an absolute "http://" or "https://" target, less any
// user-info; empty for any other target.
std::string_view absolute_target_authority(std::string_view target);

}  // namespace vantrel::protocols::exchange
