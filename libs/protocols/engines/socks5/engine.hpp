#pragma once
// The SOCKS5 server on the proxy port (RFC 1928 with the RFC 1929
// username/password method; CONNECT only), and the routing of the stream a
// client opens through it. The destination is connected before the reply, so
// the client learns of an unreachable one from the reply code. After the reply
// a bypassed host is tunnelled untouched; otherwise the first tunnelled bytes
// decide: HTTP/1 goes to the HTTP/1 engine, which records its sessions as for
// any proxy client; TLS is decrypted the way a CONNECT tunnel is when the
// interception gate allows, and tunnelled raw when it does not; a nested
// SOCKS5 greeting is refused; anything else, and a client that waits for the
// server to speak first, is tunnelled raw to the requested destination.
#include <chrono>
#include <string>

#include "core/protocol/protocol_stack.hpp"
#include "core/proxy_context.hpp"
#include "protocols/engines/socks5/protocol.hpp"
#include "utils/error.hpp"

namespace vantrel::protocols::socks5 {

struct Socks5EngineOptions {
  // Each message of the handshake must arrive within this.
  std::chrono::milliseconds handshake_read_limit{std::chrono::seconds(10)};
  // How long the routing waits for the client's first tunnelled bytes; a
  // client of a protocol in which the server speaks first (SSH, SMTP, most
  // databases) sends nothing, and is tunnelled raw once this passes.
  std::chrono::milliseconds client_first_wait{std::chrono::seconds(2)};
};

class Socks5Engine {
 public:
  // No setting carries SOCKS5 credentials: every user name and password pass.
  Socks5AuthConfig auth;
  Socks5EngineOptions options;

  // Takes the client stream out of the context (Internal "TCP stream missing
  // in ProxyContext for SOCKS5" when there is none). On the HTTP/1 route the
  // stream goes back into the context under `connection_id` and the result is
  // the HTTP/1 engine's; an intercepted TLS stream records a session for the
  // tunnel and one per request; a raw tunnel records none. Handshake failures
  // are InvalidSocks5Request; the destination's connect error comes back after
  // the matching failure reply was sent.
  static utils::Awaitable<utils::Result<core::CompletedSessions>> handle_connection(std::string connection_id,
                                                                                   const Socks5Engine& engine,
                                                                                   core::ProxyContext& context);
};

// The reply code for a destination that could not be connected.
Socks5Reply reply_for_connect_error(const utils::ProxyError& error) noexcept;

}  // namespace vantrel::protocols::socks5
