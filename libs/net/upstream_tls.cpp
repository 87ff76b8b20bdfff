#include "net/upstream_tls.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "utils/stream.hpp"
#include "utils/tls_context.hpp"

namespace vantrel::net {
namespace {

using utils::ProxyError;

// Made once: loading the system's roots is the expensive part.
utils::Result<boost::asio::ssl::context*> verifying_context() {
  static utils::Result<boost::asio::ssl::context> made = utils::make_client_tls_context(true);
  if (!made) return utils::fail(made.error());
  return &*made;
}

}  // namespace

boost::asio::awaitable<utils::Result<utils::BoxedStream>> connect_upstream_tls(utils::BoxedStream tcp,
                                                                              std::string server_name,
                                                                              UpstreamAlpn alpn,
                                                                              std::chrono::milliseconds limit,
                                                                              boost::asio::ssl::context* context) {
  if (context == nullptr) {
    auto shared = verifying_context();
    if (!shared) co_return utils::fail(ProxyError::tls_handshake_failed(shared.error().text()));
    context = *shared;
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
