// The routes of OriginServer over TLS on 127.0.0.1, with a certificate for
// "localhost" and 127.0.0.1 issued by its own TestCa. Runs on its own thread;
// stops in its destructor.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"
#include "support/test_routes.hpp"
#include "utils/stream.hpp"

namespace vantrel::test {

struct TlsTestServerOptions {
  // Protocols the server agrees to, in its order of preference; empty: no ALPN.
  std::vector<std::string> alpn;
  // End each connection after one response with a bare TCP FIN, no close_notify.
  bool close_without_close_notify = false;
};

class TlsTestServer : public TestRoutes {
 public:
  explicit TlsTestServer(TlsTestServerOptions options = {});
  ~TlsTestServer();

  std::uint16_t port() const noexcept { return server_->port(); }
  const TestCa& ca() const noexcept { return ca_; }
  const std::string& ca_pem() const noexcept { return ca_.cert_pem(); }
  // What each completed server-side handshake agreed, in order.
  std::vector<utils::TlsDetails> handshakes() const;

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  TlsTestServerOptions options_;
  TestCa ca_;
  boost::asio::ssl::context ctx_;
  mutable std::mutex mutex_;
  std::vector<utils::TlsDetails> handshakes_;
  std::unique_ptr<LoopbackServer> server_;  // started last, stopped first
};

}  // namespace vantrel::test
