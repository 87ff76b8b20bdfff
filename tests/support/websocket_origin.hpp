// A WebSocket origin on 127.0.0.1 for tests: answers each handshake with 101
// and echoes every frame the client sends (unmasked, as a server sends it)
// until the client's close frame, which it echoes too before it closes. It
// keeps the raw handshake heads it received. Frames of 64 KiB or more are not
// echoed: the connection is closed instead.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/loopback_server.hpp"

namespace vantrel::test {

// A client's frame: FIN set, `opcode`, the payload masked with a fixed key.
std::string masked_frame(std::uint8_t opcode, std::string_view payload);
// A server's frame: FIN set, `opcode`, the payload as it is.
std::string unmasked_frame(std::uint8_t opcode, std::string_view payload);

class WebSocketEchoOrigin {
 public:
  WebSocketEchoOrigin();
  std::uint16_t port() const noexcept { return server_.port(); }
  std::vector<std::string> handshakes() const;

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  mutable std::mutex mutex_;
  std::vector<std::string> handshakes_;
  LoopbackServer server_;  // last: stops before the record goes away
};

}  // namespace vantrel::test
