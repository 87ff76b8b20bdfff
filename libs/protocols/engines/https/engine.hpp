#pragma once
// The HTTPS engine: a client that opens TLS on the proxy port itself. The
// ClientHello's server name decides, once per connection: a bypassed host is
// tunnelled raw to it on port 443 with nothing recorded; otherwise a
// connection-level session is opened and the interception gate asked. A
// refusal tunnels the stream raw, recorded as that session; an allowance
// accepts TLS with a certificate forged for the host and serves the decrypted
// requests on the shared exchange driver (ExchangeOptions::https_engine), each
// a child session of the connection-level one. Only http/1.1 is offered to
// the client until an HTTP/2 engine takes "h2".
#include <chrono>
#include <string>

#include "core/protocol/protocol_stack.hpp"
#include "core/proxy_context.hpp"
#include "protocols/engines/http1/parser.hpp"
#include "utils/error.hpp"

namespace vantrel::protocols::https {

struct HttpsEngineOptions {
  // The ClientHello must be there within this; a client that opens the
  // connection and sends nothing is not held for ever.
  std::chrono::milliseconds hello_limit{std::chrono::seconds(10)};
  // How long the decrypted connection waits for each request head.
  std::chrono::milliseconds request_head_limit{http1::kRequestHeadDeadline};
};

class HttpsEngine {
 public:
  HttpsEngineOptions options;

  // Takes the client stream out of the context (Internal "TCP stream missing
  // in ProxyContext for HTTPS" when there is none). A ClientHello without a
  // server name ends with TlsHandshakeFailed "No SNI in ClientHello", one
  // that is not there within the hello limit with a time-out; neither is
  // recorded. Ok: the records of the sessions completed.
  static utils::Awaitable<utils::Result<core::CompletedSessions>> handle_connection(const HttpsEngine& engine,
                                                                                   core::ProxyContext& context);
};

// The destination a host is served at: the host itself when it holds ':'
// (its own authority), else the host on port 443.
std::string https_authority(const std::string& host);

}  // namespace vantrel::protocols::https
