// Cost of the rule matcher for one request against N compiled forward rules,
// none of which matches: a browser's request for a search page against a
// realistic mix (domain wildcards and lists, path templates, one regex in ten,
// header and query conditions, some rules whose domain matches and that fail
// later). The baseline runs the same loop over N rules that hold only an exact
// domain, so the difference is what the richer conditions cost. "time_per_rule"
// is the time of one rule test.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rules/rule_matcher.hpp"
#include "bench_rules.hpp"

namespace {

using namespace vantrel;

using bench::mixed_match;
using bench::rule_from;

std::string exact_match(std::size_t i) {
  return R"({"domain":{"type":"exact","value":"host)" + std::to_string(i) + R"(.example.com"}})";
}

struct BrowserRequest {
  utils::HeaderMap headers{
      {"Host", "www.google.com"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.5"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Referer", "https://www.google.com/"},
      {"Connection", "keep-alive"},
      {"Cookie", "NID=511=abc; AEC=Ad49MVE"},
      {"Upgrade-Insecure-Requests", "1"},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "same-origin"},
  };
  rules::RuleRequestContext context;

  BrowserRequest() {
    context.scheme = "https";
    context.host = "www.google.com";
    context.path = "/search";
    context.method = "GET";
    context.query = {{"q", "vantrel proxy"}, {"hl", "en"}, {"source", "hp"}};
    context.headers = rules::RequestHeaders(headers);
    context.port = 443;
  }
};

void run(benchmark::State& state, std::string (*make)(std::size_t)) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<rules::CompiledForwardRule> compiled;
  compiled.reserve(n);
  for (std::size_t i = 0; i < n; ++i) compiled.emplace_back(rule_from(i, make(i)));
  const BrowserRequest request;
  for (const auto& rule : compiled) {
    if (rule.match(request.context)) {
      state.SkipWithError("a rule matched the request");
      return;
    }
  }
  for (auto _ : state) {
    std::size_t matched = 0;
    for (const auto& rule : compiled) matched += rule.match(request.context).has_value() ? 1 : 0;
    benchmark::DoNotOptimize(matched);
  }
  const auto tests = static_cast<double>(state.iterations()) * static_cast<double>(n);
  state.SetItemsProcessed(static_cast<std::int64_t>(tests));
  // Seconds per rule test, shown with its prefix ("28.9n" is 28.9 ns).
  state.counters["time_per_rule"] =
      benchmark::Counter(tests, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MatchRules(benchmark::State& state) { run(state, mixed_match); }
BENCHMARK(BM_MatchRules)->Arg(10)->Arg(100)->Arg(1000);

void BM_MatchRules_baseline_exact_domain(benchmark::State& state) { run(state, exact_match); }
BENCHMARK(BM_MatchRules_baseline_exact_domain)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
