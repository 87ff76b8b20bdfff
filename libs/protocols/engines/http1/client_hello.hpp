#pragma once
// The name a client's TLS ClientHello asks for, read ahead of the handshake
// without consuming anything, so the forged certificate matches what the
// client checks rather than what its CONNECT line said.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "utils/error.hpp"

namespace vantrel::utils {
class EngineStream;
}  // namespace vantrel::utils

namespace vantrel::protocols::http1 {

// The SNI of the ClientHello at the front of the stream (none when it has
// none), peeked; the parser's error when the bytes are not one. Peeks again
// until the first record is all there (or 4096 bytes are), with no time limit
// of its own: the stream's deadline ends it with a time-out (cause timed_out).
boost::asio::awaitable<utils::Result<std::optional<std::string>>> peek_client_hello_sni(utils::EngineStream& client);

// Within 800 ms in all: the SNI trimmed and in ASCII lower case, else (time
// out, no SNI, a parse failure) `connect_host` as given. Never fails.
boost::asio::awaitable<std::string> wait_for_client_hello_sni(utils::EngineStream& client,
                                                              std::string_view connect_host,
                                                              std::string_view connection_id);

}  // namespace vantrel::protocols::http1
