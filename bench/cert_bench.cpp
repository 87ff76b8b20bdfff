// What intercepting a new host costs in certificates, against its floor: a
// bare P-256 key pair (BM_EcKeygen) beside a host certificate made with such a
// key and signed by the root (BM_IssueHostCertificate), and a host already in
// the memory cache (BM_HostCertificateCached), which every connection after the
// first one pays. Then the handshakes themselves: an intercepted one against
// a plain TLS server's, both over new loopback connections.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include "crypto/generator.hpp"
#include "crypto/manager.hpp"
#include "protocols/tls/mitm_tls_handshake.hpp"
#include "utils/stream.hpp"
#include "utils/tls_context.hpp"

namespace {

namespace crypto = vantrel::crypto;

// No home folder: nothing is read from or written to disk.
struct NoFolders final : vantrel::platform::Folders {
  std::optional<std::filesystem::path> home_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> executable_path() const override { return std::nullopt; }
  std::optional<std::filesystem::path> local_cache_dir() const override { return std::nullopt; }
};

struct NoTrust final : vantrel::platform::TrustStore {
  vantrel::platform::UserRootPlaces user_root_places() const override { return {}; }
  bool contains(const vantrel::platform::Thumbprint&) const override { return false; }
  vantrel::utils::Result<void> add_user_root(std::string_view) override { return {}; }
};

const crypto::RootCa& bench_root() {
  static const crypto::RootCa root = [] {
    auto made = crypto::generate_root_ca();
    if (!made) throw std::runtime_error(made.error().to_string());
    return *made;
  }();
  return root;
}

void BM_EcKeygen(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (key == nullptr) state.SkipWithError("keygen failed");
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
  }
}
BENCHMARK(BM_EcKeygen);

void BM_IssueHostCertificate(benchmark::State& state) {
  const auto issuer = crypto::IssuingRoot::parse(bench_root()).value();
  for (auto _ : state) {
    auto pair = issuer->issue("api.shop.example");
    if (!pair) state.SkipWithError("issue failed");
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(BM_IssueHostCertificate);

void BM_HostCertificateCached(benchmark::State& state) {
  static const NoFolders folders;
  const auto manager = crypto::CertificateManager::with_root(bench_root(), folders, std::make_shared<NoTrust>()).value();
  boost::asio::io_context io;
  // The benchmark loop runs inside one coroutine, so each iteration is one
  // awaited lookup and no task start.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        if (!(co_await manager.domain_cert_entry("api.shop.example"))) state.SkipWithError("entry failed");
        for (auto _ : state) {
          auto entry = co_await manager.domain_cert_entry("api.shop.example");
          benchmark::DoNotOptimize(entry);
        }
      },
      boost::asio::detached);
  io.run();
}
BENCHMARK(BM_HostCertificateCached);

// ---- handshakes ------------------------------------------------------------------
// New loopback connections, each a full TLS handshake from a verifying client:
// to a plain TLS server with one fixed context (BM_DirectTlsHandshake), and to
// the interception's accept with a host certificate already in the memory
// cache (BM_InterceptedTlsHandshake), which pays the cache lookup, the PEM
// reads and a server context per connection on top.

constexpr std::string_view kBenchHost = "bench.example";

struct HandshakeRig {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::address_v4::loopback(), 0}};
  boost::asio::ssl::context client_ctx = vantrel::utils::make_client_tls_context(true, bench_root().cert_pem).value();

  // One connection: the client's handshake beside `serve` over the accepted
  // socket; both must succeed.
  template <class Serve>
  bool one(Serve&& serve) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    bool served = false;
    bool connected = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
          served = co_await serve(std::make_unique<vantrel::utils::TcpStream>(std::move(socket)));
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket socket(io);
          co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
          auto tls = vantrel::utils::TlsClientStream::create(std::move(socket), client_ctx,
                                                            {std::string(kBenchHost), {"http/1.1"}});
          if (!tls) co_return;
          connected = static_cast<bool>(co_await (*tls)->handshake());
        },
        asio::detached);
    io.restart();
    io.run();
    return served && connected;
  }
};

void BM_DirectTlsHandshake(benchmark::State& state) {
  const auto issuer = crypto::IssuingRoot::parse(bench_root()).value();
  const auto pair = issuer->issue(kBenchHost).value();
  const std::vector<std::string> alpn{"http/1.1"};
  auto server_ctx = vantrel::utils::make_server_tls_context(pair.cert_pem + bench_root().cert_pem, pair.key_pem, alpn).value();
  HandshakeRig rig;
  auto serve = [&](vantrel::utils::BoxedStream tcp) -> boost::asio::awaitable<bool> {
    auto tls = vantrel::utils::TlsServerStream::create(std::move(tcp), server_ctx);
    if (!tls) co_return false;
    co_return static_cast<bool>(co_await (*tls)->handshake());
  };
  for (auto _ : state) {
    if (!rig.one(serve)) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectTlsHandshake)->UseRealTime();

void BM_InterceptedTlsHandshake(benchmark::State& state) {
  static const NoFolders folders;
  const auto manager = crypto::CertificateManager::with_root(bench_root(), folders, std::make_shared<NoTrust>()).value();
  HandshakeRig rig;
  auto serve = [&](vantrel::utils::BoxedStream tcp) -> boost::asio::awaitable<bool> {
    auto accepted = co_await vantrel::protocols::tls::accept_client_tls(std::move(tcp), manager,
                                                                       std::string(kBenchHost), "bench");
    co_return accepted.has_value();
  };
  // The first connection makes the host certificate; the measured ones find it cached.
  if (!rig.one(serve)) state.SkipWithError("first handshake failed");
  for (auto _ : state) {
    if (!rig.one(serve)) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InterceptedTlsHandshake)->UseRealTime();

}  // namespace
