// Cost of the whole rule pass for one request against 100 rules: 97 that do
// not match (hosts and paths varied so that matching does real work: wildcard
// and exact domains, path templates and wildcards, a regex in ten) and 3 that
// match, one each with a request-header change, a response delay and a
// throttle. The pass matches every rule, applies the three, folds their
// outcomes and builds the matched-rule records; logging is off, as in a proxy
// that runs at its default level. The baseline is the match-only walk over the
// same rules, so the difference is what applying and folding cost.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rules/forward_engine.hpp"
#include "bench_rules.hpp"

namespace {

using namespace vantrel;

using bench::rule_from;

// Rules near the request (same site, other paths or hosts) that fail at different steps.
std::string miss_match(std::size_t i) {
  const std::string n = std::to_string(i);
  switch (i % 10) {
    case 0:
      return R"({"domain":{"type":"regex","value":"^api\\d+\\.svc)" + n + R"(\\.internal$"}})";
    case 1:
      return R"({"domain":{"type":"wildcard","value":"*.example.com"},"path":{"type":"template","value":"/v)" + n +
             R"(/{ver}/items/{id}"}})";
    case 2:
      return R"({"domains":[{"type":"exact","value":"app)" + n + R"(.example.com"},{"type":"wildcard","value":"cdn-??.site)" +
             n + R"(.net"}]})";
    case 3:
      return R"({"domain":{"type":"exact","value":"api.example.com"},"method":{"type":"single","value":"DELETE"}})";
    case 4:
      return R"({"domain":{"type":"wildcard","value":"*.example.com"},"path":{"type":"wildcard","value":"/static)" + n +
             R"(/*"}})";
    case 5:
      return R"({"path":{"type":"exact","value":"/api/v2/users/)" + n + R"("}})";
    case 6:
      return R"({"domain":{"type":"exact","value":"api.example.com"},"headers":{"X-Debug-)" + n +
             R"(":{"type":"exists","value":""}}})";
    case 7:
      return R"({"domain":{"type":"wildcard","value":"*.example.com"},"port":{"type":"single","value":8443}})";
    case 8:
      return R"({"path":{"type":"template","value":"/api/v)" + n + R"(/{rest}"},"query":{"key":{"type":"exists","value":""}}})";
    default:
      return R"({"domain":{"type":"wildcard","value":"*.shop)" + n + R"(.com"}})";
  }
}

constexpr const char* kMissActions =
    R"({"type":"forward","subType":"content","content":"never"},{"type":"delay_response","delayMs":5})";

std::vector<rules::ForwardRuleConfig> bench_rules() {
  std::vector<rules::ForwardRuleConfig> list;
  for (std::size_t i = 0; i < 100; ++i) {
    if (i == 20) {
      list.push_back(rule_from(i, R"({"domain":{"type":"wildcard","value":"*.example.com"},)"
                                  R"("path":{"type":"template","value":"/api/{ver}/users/{id}"}})",
                               R"({"type":"modify_request","operations":[{"type":"set_request_headers",)"
                               R"("entries":[{"key":"X-Bench","value":"1"},{"key":"X-Trace","value":"on"}]}]})"));
    } else if (i == 55) {
      list.push_back(rule_from(i, R"({"domain":{"type":"exact","value":"api.example.com"}})",
                               R"({"type":"delay_response","delayMs":{"min":10,"max":20}})"));
    } else if (i == 90) {
      list.push_back(rule_from(i, R"({"path":{"type":"wildcard","value":"/api/*"},"method":{"type":"single","value":"GET"}})",
                               R"({"type":"rate_limit","requestSpeed":{"max":512},"responseSpeed":{"max":1024,"burst":2048}})"));
    } else {
      list.push_back(rule_from(i, miss_match(i), kMissActions));
    }
  }
  return rules::collect_forward_rules(std::move(list));
}

struct ApiRequest {
  utils::HeaderMap headers{
      {"Host", "api.example.com"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"},
      {"Accept", "application/json"},
      {"Accept-Language", "en-US,en;q=0.5"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Authorization", "Bearer abc"},
      {"Connection", "keep-alive"},
  };
  rules::RuleRequestContext context;

  ApiRequest() {
    context.scheme = "https";
    context.host = "api.example.com";
    context.path = "/api/v2/users/42";
    context.method = "GET";
    context.query = {{"fields", "name"}, {"page", "1"}};
    context.headers = rules::RequestHeaders(headers);
    context.port = 443;
  }
};

void BM_RulePass(benchmark::State& state) {
  const rules::ForwardEngine engine(bench_rules());
  const ApiRequest request;
  const auto check = engine.match_and_apply_with_info(request.context);
  if (!check || !*check || (*check)->matched_rules.size() != 3) {
    state.SkipWithError("the pass did not match exactly three rules");
    return;
  }
  for (auto _ : state) {
    auto result = engine.match_and_apply_with_info(request.context);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RulePass)->Arg(100);

void BM_RulePass_baseline_match_only(benchmark::State& state) {
  const rules::ForwardEngine engine(bench_rules());
  const ApiRequest request;
  for (auto _ : state) {
    const auto set = engine.rules();
    std::size_t matched = 0;
    for (const auto& rule : set->rules()) matched += rule.match(request.context).has_value() ? 1 : 0;
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RulePass_baseline_match_only)->Arg(100);

}  // namespace
