// The per-connection check of the settings document: the accept loop asks the
// store whether the file changed before every connection it hands on, so a
// hand edit applies at the next connection. Unchanged (the usual case) it must
// cost next to nothing; BM_StatBaseline is the bare stat(2) it is built on,
// measured in the same run, and BM_DocumentReload the full reload a change
// costs.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/config_store.hpp"
#include "utils/process_registry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantrel;

struct Fixture {
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
    path = dir / "vantrel.dat";
    store = *core::init_config_store(path, core::ConfigStoreOptions{nullptr, "/check-page"});
    store->load_document();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  utils::ScopedProcessRegistry registry;
  fs::path dir;
  fs::path path;
  std::shared_ptr<core::ConfigStore> store;
};

void BM_DocumentUnchangedCheck(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.store->changed_on_disk());
}
BENCHMARK(BM_DocumentUnchangedCheck);

void BM_StatBaseline(benchmark::State& state) {
  Fixture f;
  struct stat st{};
  for (auto _ : state) benchmark::DoNotOptimize(::stat(f.path.c_str(), &st));
}
BENCHMARK(BM_StatBaseline);

void BM_DocumentReload(benchmark::State& state) {
  Fixture f;
  const std::string text = [&] {
    std::ifstream in(f.path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(f.path, std::ios::trunc) << text << (state.iterations() % 2 == 0 ? " " : "");
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.store->load_document());
  }
}
BENCHMARK(BM_DocumentReload);

}  // namespace
