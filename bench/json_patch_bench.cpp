// Cost of a JSON patch rule over a 64 KiB API response body: UTF-8 check,
// parse, two set and two remove operations (one of each through a wildcard),
// compact write. The parse case runs the same parser and writer over the same
// body alone, so the difference is what the patch itself adds.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "protocols/engines/shared/body_rewrite.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/writer.hpp"

namespace {

using namespace vantrel;
using Patch = rules::JsonPatchOperationConfig;

std::string api_body(std::size_t target_size) {
  std::string body = R"({"status":"ok","token":"c2VjcmV0LXRva2Vu","page":{"index":1,"size":50},"data":{"items":[)";
  for (std::size_t i = 0; body.size() < target_size - 64; ++i) {
    if (i > 0) body += ',';
    const auto n = std::to_string(i);
    body += R"({"id":)" + n + R"(,"name":"Item number )" + n +
            R"(","price":)" + std::to_string(i % 97) + R"(.99,"currency":"EUR","active":)" +
            (i % 3 ? "true" : "false") + R"(,"tags":["sale","new","é"],"internal":{"rank":)" + n +
            R"(,"score":0.125}})";
  }
  body += R"(]},"debug":null})";
  return body;
}

const std::vector<std::uint8_t>& body_bytes() {
  static const auto body = [] {
    const auto text = api_body(64 * 1024);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }();
  return body;
}

void BM_JsonPatch_patch(benchmark::State& state) {
  const auto& body = body_bytes();
  const std::vector<Patch> ops{
      Patch::Set{"$.status", utils::json::Value("patched")},
      Patch::Set{"$.data.items[*].price", utils::json::Value(0)},
      Patch::Remove{"$.token"},
      Patch::Remove{"$.data.items[*].internal"},
  };
  for (auto _ : state) {
    auto out = protocols::shared::apply_json_patch(body, ops);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_JsonPatch_patch)->Name("BM_JsonPatch/patch");

void BM_JsonPatch_parse(benchmark::State& state) {
  const auto& body = body_bytes();
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  for (auto _ : state) {
    auto doc = utils::json::parse(text);
    std::string out;
    out.reserve(text.size());
    utils::json::Writer(out).value(*doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_JsonPatch_parse)->Name("BM_JsonPatch/parse");

}  // namespace
