// Saving the forward rules as the interface does, through the command layer
// (arguments parsed from the call's JSON text, the manager's mutex, the
// settings document written, the rule engine given the new list), with 1,000
// stored rules beside 10 in the same run. When the call answers, the next
// request through the proxy meets the new list.
//
// BM_SaveRuleOrder/N: `update_forward_rules_config` with the list of N rules,
// the first two swapped at every call (a move by drag or keyboard).
// BM_UpsertOneRule/N: `upsert_forward_rule_config` of one rule among N stored
// ones, its description changed at every call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api/command_call.hpp"
#include "api/commands.hpp"
#include "bench_db.hpp"
#include "core/config_store.hpp"
#include "core/proxy_manager.hpp"
#include "platform/instance_lock.hpp"
#include "storage/connection_repo.hpp"
#include "storage/db_pool.hpp"
#include "storage/session_repo.hpp"
#include "utils/broadcast.hpp"
#include "utils/json/parse.hpp"
#include "utils/runtime.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace forward_rules_save_bench {
namespace {

namespace fs = std::filesystem;
namespace api = vantrel::app::api;
using namespace vantrel;

// A realistic mix: host wildcards and lists, path templates, a regex host in
// one rule of ten, header and query conditions, and two or three actions each.
std::string match_of(std::size_t i) {
  const std::string n = std::to_string(i);
  switch (i % 5) {
    case 0:
      return R"({"domain":{"type":"regex","value":"^api\\d+\\.svc)" + n + R"(\\.internal$"},)"
             R"x("path":{"type":"regex","value":"^/v[0-9]+/items/(\\d+)$"}})x";
    case 1:
      return R"({"domain":{"type":"wildcard","value":"*.svc)" + n +
             R"(.example.com"},"path":{"type":"template","value":"/api/{ver}/items/{id}"}})";
    case 2:
      return R"({"domains":[{"type":"exact","value":"app)" + n + R"(.test"},{"type":"wildcard","value":"cdn-??.site)" +
             n + R"(.net"}],"method":{"type":"list","value":["GET","POST"]}})";
    case 3:
      return R"({"domain":{"type":"exact","value":"h)" + n + R"(.bench.test"},"path":{"type":"exact","value":"/p/)" +
             n + R"("},"headers":{"X-Debug":{"type":"exists","value":""}}})";
    default:
      return R"({"domain":{"type":"wildcard","value":"*.shop)" + n +
             R"(.com"},"query":{"sku":{"type":"wildcard","value":"A-*"}},"port":{"type":"list","value":[80,443]}})";
  }
}

std::string rule_text(std::size_t i, std::string_view description = "bench rule") {
  const std::string n = std::to_string(i);
  std::string out = R"({"id":"bench_)" + n + R"(","description":")" + std::string(description) + " " + n +
                    R"(","enabled":true,"match":)" + match_of(i) + R"(,"actions":[)";
  out += R"({"type":"modify_request","id":"m)" + n +
         R"(","enabled":true,"operations":[{"type":"set_request_headers","entries":[{"key":"x-b","value":")" + n +
         R"("}]}]},)";
  if (i % 10 == 0) {
    out += R"({"type":"modify_response","id":"r)" + n +
           R"x(","enabled":true,"operations":[{"type":"text_replace_response_body","find":"item-(\\d+)",)x"
           R"("replace":"x-$1","useRegex":true}]},)";
  }
  out += R"({"type":"delay_response","id":"d)" + n + R"(","enabled":true,"delayMs":10}]})";
  return out;
}

// The arguments of a save of `count` rules, the first two in stored order or swapped.
std::string order_args(std::size_t count, bool swapped) {
  std::string out = R"({"rules":[)";
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t i = k;
    if (swapped && k < 2) i = 1 - k;
    if (k > 0) out += ',';
    out += rule_text(i);
  }
  out += "]}";
  return out;
}

// The program's proxy manager over a settings document of its own, behind
// the command layer, never listening.
struct SaveFixture {
  explicit SaveFixture(std::size_t count) {
    std::string pattern = (bench::bench_dir() / "rules-save-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) scratch = pattern;
    pool = *storage::open_storage_pool(scratch / "sessions.db", storage::PoolSettings{2, 30, true});

    core::ProxyManagerServices services;
    services.config.host = "127.0.0.1";
    services.body_cache_dir = scratch / "body_cache";
    services.persistence =
        *core::init_config_store(scratch / "vantrel.dat", core::ConfigStoreOptions{nullptr, scratch});
    services.session_storage = storage::SessionRepository::create(pool, scratch / "body_cache");
    services.connection_storage = storage::ConnectionRepository::create(pool);
    services.metrics = std::make_shared<metrics::Metrics>();
    services.instance_lock = std::make_shared<platform::InstanceLock>(scratch / "vantrel.lock");
    auto manager = utils::block_on(runtime, core::ProxyManager::create(std::move(services)));
    if (!manager) std::abort();
    managed->manage(std::make_shared<const app::ProxyState>(app::ProxyState{
        .proxy = std::make_shared<app::LockedProxyManager>(*manager),
        .session_events = utils::broadcast::channel<core::SessionEventPtr>(4).first,
        .system_proxy_events = utils::broadcast::channel<platform::SystemProxyStatus>(4).first,
        .system_proxy = {},
        .breakpoint_manager = nullptr,
        .config_store = nullptr,
        .services = nullptr}));
    if (!call("update_forward_rules_config", order_args(count, false)).ok) std::abort();
  }
  ~SaveFixture() {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }

  // One call as the interface server makes it, from its JSON text, answered.
  api::Answer call(std::string_view command, std::string_view args) {
    auto payload = utils::json::parse(args);
    if (!payload) std::abort();
    std::promise<api::Answer> answered;
    auto answer = answered.get_future();
    api::invoke_handler(api::CommandCall{std::string(command), std::move(*payload),
                                         api::Caller{managed, runtime.executor()},
                                         [&answered](api::Answer a) { answered.set_value(std::move(a)); }});
    return answer.get();
  }

  fs::path scratch;
  storage::DbPool pool;
  std::shared_ptr<api::ManagedState> managed = std::make_shared<api::ManagedState>();
  // Last, so it goes first: no task outlives the objects above.
  utils::Runtime runtime{utils::RuntimeOptions{2, 4}};
};

void run_calls(benchmark::State& state, std::string_view command, const std::string (&args)[2], std::size_t count) {
  SaveFixture f(count);
  std::size_t k = 0;
  for (auto _ : state) {
    const api::Answer answer = f.call(command, args[++k % 2]);
    if (!answer.ok) {
      state.SkipWithError(answer.text.c_str());
      break;
    }
  }
  state.counters["rules"] = static_cast<double>(count);
  state.counters["arg_bytes"] = static_cast<double>(args[0].size());
}

void BM_SaveRuleOrder(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string args[2] = {order_args(count, false), order_args(count, true)};
  run_calls(state, "update_forward_rules_config", args, count);
}
BENCHMARK(BM_SaveRuleOrder)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpsertOneRule(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string args[2] = {R"({"rule":)" + rule_text(5, "edited") + "}",
                               R"({"rule":)" + rule_text(5, "edited again") + "}"};
  run_calls(state, "upsert_forward_rule_config", args, count);
}
BENCHMARK(BM_UpsertOneRule)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace forward_rules_save_bench
