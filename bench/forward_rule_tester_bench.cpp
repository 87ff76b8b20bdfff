// Cost of the forward-rule tester (`test_forward_rule`) over N stored rules of
// a realistic mix, none of which matches the URL, so every call walks the whole
// list: the command's body as the interface runs it (proxy state's mutex, URL
// parse, walk, answer), the manager's lookup alone (parse and walk), and the
// match-only walk of the same compiled rules over a request already parsed.
// The first minus the last is what the tester adds to matching.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "api/forward_rules_commands.hpp"
#include "bench_rules.hpp"
#include "core/config_store.hpp"
#include "core/proxy_manager.hpp"
#include "rules/builtin_rule.hpp"
#include "rules/rule_paths.hpp"
#include "utils/process_registry.hpp"
#include "utils/runtime.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr const char* kUrl = "https://www.google.com/search?q=vantrel+proxy&hl=en&source=hp";

// A manager whose document holds N rules, in a folder of its own.
struct TesterSetup {
  explicit TesterSetup(std::size_t n) : dir(fs::temp_directory_path() / ("vantrel-tester-bench-" + std::to_string(n))) {
    fs::remove_all(dir);
    auto store = core::init_config_store(dir / "vantrel.dat", core::ConfigStoreOptions{nullptr, dir / "check"});
    if (!store) return;
    std::vector<rules::ForwardRuleConfig> rules;
    for (std::size_t i = 0; i < n; ++i) rules.push_back(bench::rule_from(i, bench::mixed_match(i)));
    auto document = (*store)->load_document();
    document.forward_rules = rules::builtin_kelvoran_rule(std::move(rules), dir / "check");
    if (!(*store)->save_document(document)) return;

    core::ProxyManagerServices services;
    services.body_cache_dir = dir / "bodies";
    services.persistence = *store;
    services.instance_lock = std::make_shared<platform::InstanceLock>(dir / "vantrel.lock");
    auto created = utils::block_on(runtime, core::ProxyManager::create(std::move(services)));
    if (!created) return;
    manager = *created;
    state = std::make_shared<const app::ProxyState>(app::ProxyState{
        .proxy = std::make_shared<app::LockedProxyManager>(manager),
        .session_events = utils::broadcast::channel<core::SessionEventPtr>(4).first,
        .system_proxy_events = utils::broadcast::channel<platform::SystemProxyStatus>(4).first,
        .config_store = *store});
  }
  ~TesterSetup() {
    state.reset();
    manager.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  utils::ScopedProcessRegistry registry;
  fs::path dir;
  std::shared_ptr<core::ProxyManager> manager;
  std::shared_ptr<const app::ProxyState> state;
  utils::Runtime runtime{utils::RuntimeOptions{1, 1}};
};

void per_call(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["time_per_call"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The body of the command, run on the runtime and awaited there, many calls
// per hop so the thread hop of block_on does not count.
void BM_TestForwardRule_command(benchmark::State& state) {
  TesterSetup setup(static_cast<std::size_t>(state.range(0)));
  if (!setup.state) {
    state.SkipWithError("no manager");
    return;
  }
  constexpr int kBatch = 64;
  auto batch = [](std::shared_ptr<const app::ProxyState> s) -> utils::Awaitable<bool> {
    bool all_unmatched = true;
    for (int i = 0; i < kBatch; ++i) {
      auto result = co_await app::api::forward_rules::test_forward_rule(s, kUrl);
      all_unmatched = all_unmatched && result && !result->matched;
    }
    co_return all_unmatched;
  };
  std::int64_t calls = 0;
  for (auto _ : state) {
    if (!utils::block_on(setup.runtime, batch(setup.state))) {
      state.SkipWithError("a rule matched the URL");
      return;
    }
    calls += kBatch;
  }
  state.SetItemsProcessed(calls);
  state.counters["time_per_call"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TestForwardRule_command)->Arg(1000)->UseRealTime();

void BM_TestForwardRule_lookup(benchmark::State& state) {
  TesterSetup setup(static_cast<std::size_t>(state.range(0)));
  if (!setup.manager) {
    state.SkipWithError("no manager");
    return;
  }
  for (auto _ : state) {
    auto found = setup.manager->find_forward_rule_for_url(kUrl);
    if (!found || *found) {
      state.SkipWithError("a rule matched the URL");
      return;
    }
  }
  per_call(state);
}
BENCHMARK(BM_TestForwardRule_lookup)->Arg(1000);

// The same rules, compiled as the engine holds them, over the parsed URL.
void BM_TestForwardRule_match_only(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<rules::CompiledForwardRule> compiled;
  compiled.reserve(n);
  for (std::size_t i = 0; i < n; ++i) compiled.emplace_back(bench::rule_from(i, bench::mixed_match(i)));
  const auto request = rules::request_context_from_url(kUrl);
  if (!request) {
    state.SkipWithError("the URL does not parse");
    return;
  }
  for (auto _ : state) {
    std::size_t matched = 0;
    for (const auto& rule : compiled) matched += rule.match(*request).has_value() ? 1 : 0;
    if (matched != 0) {
      state.SkipWithError("a rule matched the URL");
      return;
    }
    benchmark::DoNotOptimize(matched);
  }
  per_call(state);
}
BENCHMARK(BM_TestForwardRule_match_only)->Arg(1000);

}  // namespace
