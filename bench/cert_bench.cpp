// What intercepting a new host costs in certificates, against its floor: a
// bare P-256 key pair (BM_EcKeygen) beside a host certificate made with such a
// key and signed by the root (BM_IssueHostCertificate), and a host already in
// the memory cache (BM_HostCertificateCached), which every connection after the
// first one pays.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/evp.h>

#include "crypto/generator.hpp"
#include "crypto/manager.hpp"

namespace {

namespace crypto = vantrel::crypto;

// No home folder: nothing is read from or written to disk.
struct NoFolders final : vantrel::platform::Folders {
  std::optional<std::filesystem::path> home_dir() const override { return std::nullopt; }
  std::optional<std::filesystem::path> executable_path() const override { return std::nullopt; }
  std::optional<std::filesystem::path> local_cache_dir() const override { return std::nullopt; }
};

struct NoTrust final : vantrel::platform::TrustStore {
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

}  // namespace
