#include "net/upstream_tls.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "net/tls.hpp"
#include "utils/stream.hpp"

namespace vantrel::net {

using utils::ProxyError;

boost::asio::awaitable<utils::Result<utils::BoxedStream>> connect_upstream_tls(utils::BoxedStream tcp,
                                                                              std::string server_name,
                                                                              UpstreamAlpn alpn,
                                                                              std::chrono::milliseconds limit,
                                                                              boost::asio::ssl::context* context) {
  // The system's roots as interception's destination side reads them, so
  // SSL_CERT_FILE and SSL_CERT_DIR count the same on both ways.
  std::shared_ptr<boost::asio::ssl::context> system_roots;
  if (context == nullptr) {
    system_roots = build_client_tls_config(ClientTlsOptions::with_native_roots()).context;
    context = system_roots.get();
  }
  utils::TlsClientOptions options;
  options.server_name = std::move(server_name);
  if (alpn == UpstreamAlpn::Http2) options.alpn.emplace_back("h2");
  options.alpn.emplace_back("http/1.1");
  auto made = utils::TlsClientStream::create(std::move(tcp), *context, options);
  if (!made) co_return utils::fail(ProxyError::tls_handshake_failed(made.error().text()));
  std::unique_ptr<utils::TlsClientStream> tls = std::move(*made);
  tls->expires_after(limit);
  auto done = co_await tls->handshake();
  if (!done) {
    tls->close();
    const ProxyError& error = done.error();
    if (error.is_timeout()) co_return utils::fail(ProxyError::connection_timeout());
    if (error.kind() == ProxyError::Kind::TlsHandshakeFailed) co_return utils::fail(error);
    co_return utils::fail(ProxyError::tls_handshake_failed(error.text()).caused_by(error));
  }
  tls->expires_never();
  co_return utils::BoxedStream(std::move(tls));
}

}  // namespace vantrel::net
