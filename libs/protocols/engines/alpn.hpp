#pragma once
// What the proxy offers a destination in its TLS hello, given what it agreed
// with the client.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "net/tls_alpn.hpp"

namespace vantrel::protocols {

using net::AlpnProtocol;

// "h2", "http/1.1"; empty for None.
std::string_view alpn_protocol_name(AlpnProtocol protocol) noexcept;

// In order of preference. A client on HTTP/1.1 (or without ALPN) never gets an
// HTTP/2 upstream; an HTTP/2 client, or a caller that knows nothing of the
// client, lets the destination choose. `label` is the caller's connection
// label, printed in the first brackets of the debug lines.
std::vector<AlpnProtocol> upstream_alpn_protocols(std::optional<AlpnProtocol> client, std::string_view label);

}  // namespace vantrel::protocols
