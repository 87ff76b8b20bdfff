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

// What the look-ahead of an intercepted tunnel learnt of the client's first bytes.
struct ClientHelloLook {
  // The SNI trimmed and in ASCII lower case, else (time out, no SNI, a parse
  // failure, no TLS at all) the CONNECT host as given.
  std::string server_name;
  // The first byte opens no TLS handshake record: the client speaks plain
  // HTTP inside the tunnel, and no handshake is to be accepted.
  bool plain = false;
};

// Within 800 ms in all, from one look at the bytes that came first (more
// looks only while a ClientHello's record is still arriving). Never fails.
boost::asio::awaitable<ClientHelloLook> wait_for_client_hello_sni(utils::EngineStream& client,
                                                                  std::string_view connect_host,
                                                                  std::string_view connection_id);

}  // namespace vantrel::protocols::http1
