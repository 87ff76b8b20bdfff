// Reads the server name a TLS client announces in its first record, from bytes
// peeked off the connection (possibly fewer than the whole record). Pure: no I/O,
// no state. Lengths that run past the record mean "no host name", never a read
// past the record or the buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "utils/error.hpp"

namespace vantrel::utils {

// The SNI host name exactly as sent (may be empty); no value when the buffer is a
// ClientHello without a usable server_name extension; TlsHandshakeFailed when it is
// too short, not a ClientHello record, or the name is not UTF-8.
Result<std::optional<std::string>> parse_sni_from_client_hello(std::span<const std::uint8_t> buffer);

// The data of a server_name extension; only its first entry is looked at.
Result<std::optional<std::string>> parse_server_name_extension(std::span<const std::uint8_t> data);

}  // namespace vantrel::utils
