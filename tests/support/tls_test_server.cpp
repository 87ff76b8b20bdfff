#include "support/tls_test_server.hpp"

#include <stdexcept>

#include "utils/tls_context.hpp"

namespace vantrel::test {

namespace asio = boost::asio;

namespace {

asio::ssl::context make_context(const TestCa& ca, const std::vector<std::string>& alpn) {
  const IssuedCert leaf = ca.issue({"localhost"}, {"127.0.0.1"});
  auto ctx = utils::make_server_tls_context(leaf.chain_pem, leaf.key_pem, alpn);
  if (!ctx) throw std::runtime_error("TLS test server: " + ctx.error().to_string());
  return std::move(*ctx);
}

}  // namespace

TlsTestServer::TlsTestServer(TlsTestServerOptions options)
    : options_(std::move(options)), ctx_(make_context(ca_, options_.alpn)) {
  server_ = std::make_unique<LoopbackServer>(
      [this](asio::ip::tcp::socket socket) { return serve(std::move(socket)); });
}

TlsTestServer::~TlsTestServer() { server_.reset(); }

std::vector<utils::TlsDetails> TlsTestServer::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

asio::awaitable<void> TlsTestServer::serve(asio::ip::tcp::socket socket) {
  const int fd = socket.native_handle();
  auto stream = utils::TlsServerStream::create(std::move(socket), ctx_);
  if (!stream) co_return;
  auto& tls = **stream;
  const auto handshake = co_await tls.handshake();
  if (!handshake) {
    tls.close();
    co_return;
  }
  {
    std::lock_guard lock(mutex_);
    handshakes_.push_back(*tls.tls_details());
  }
  ServeOptions serve_options;
  if (options_.close_without_close_notify) serve_options.abrupt_fd = fd;
  co_await serve_http1(tls, *this, serve_options);
}

}  // namespace vantrel::test
