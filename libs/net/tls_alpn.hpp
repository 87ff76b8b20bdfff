// The application protocols a TLS handshake can agree, as the engines pass
// them around, and how they are offered on the wire and read back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::utils {
class EngineStream;
}  // namespace vantrel::utils

namespace vantrel::net {

// None: nothing was agreed; the connection speaks HTTP/1.1.
enum class AlpnProtocol : std::uint8_t { Http2, Http11, None };

// "h2", "http/1.1", "none (fallback to http/1.1)".
std::string_view alpn_display_text(AlpnProtocol protocol) noexcept;

// [Http2, Http11] and [Http11].
std::vector<AlpnProtocol> alpn_offer_all();
std::vector<AlpnProtocol> alpn_offer_http11_only();

// The wire identifiers in the same order; None is never sent, it stands for
// "http/1.1".
std::vector<std::string> alpn_wire_list(std::span<const AlpnProtocol> protocols);

// What the handshake agreed, byte for byte: "h2", "http/1.1", or None for
// nothing or anything else (logged).
AlpnProtocol alpn_from_negotiated(std::optional<std::string_view> negotiated);
// The same for a finished handshake of either side; None for a stream that is
// not TLS.
AlpnProtocol alpn_from_connection(const utils::EngineStream& stream);

}  // namespace vantrel::net
