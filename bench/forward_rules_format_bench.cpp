// Cost of reading and writing the forward-rule list of the configuration
// document: 100 rules of a realistic mix (host wildcards, path templates,
// header conditions, response filters, several actions each, beside plain ones;
// about 90 KiB of JSON). "tree" parses the text into an ordered_json tree alone, "vantrel" is
// the typed read (the same parse, then the records); "dump" writes the
// equivalent tree with ordered_json::dump, "vantrel" streams the records with
// the record engine into a reused buffer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rules/forward_config.hpp"
#include "rules/rule_fingerprint.hpp"
#include "utils/json/parse.hpp"

namespace {

using namespace vantrel;

std::string rule_json(int i) {
  const std::string n = std::to_string(i);
  return R"({"id":"rule-)" + n + R"(","description":"Map the staging API )" + n +
         R"( to the local mock server","enabled":true,"builtin":false,"stopAfterMatched":false,"match":{)"
         R"("domain":null,"domains":[{"type":"wildcard","value":"*.api)" + n + R"(.staging.example.com"},)"
         R"({"type":"exact","value":"api)" + n + R"(.example.com"}],"originProtocol":"all",)"
         R"("port":{"type":"list","value":[80,443,8080]},"path":{"type":"template","value":"/v2/{resource}/{id}"},)"
         R"("query":{"debug":{"type":"exists","value":""}},"method":{"type":"list","value":["GET","POST"]},)"
         R"("headers":{"X-Env":{"type":"exact","value":"staging"}}},"responseFilter":{"logic":"and","conditions":[)"
         R"({"field":"status","op":"gte","value":200},{"field":"content_type","op":"contains","value":"json"}]},)"
         R"("actions":[{"type":"forward","id":"a1","enabled":true,"subType":"service",)"
         R"("target":"http://127.0.0.1:9000/mock/$resource/$id","filePath":null,"mimeType":null,"content":null,)"
         R"("headers":null,"statusCode":null,"missingStatusCode":null,"followRedirects":true,"timeoutMs":10000,)"
         R"("protocol":null},{"type":"modify_request","id":"a2","enabled":null,"operations":[)"
         R"({"type":"set_request_headers","entries":[{"key":"X-Debug","value":"1"},{"key":"X-Rule","value":")" + n +
         R"("}]},{"type":"remove_request_headers","keys":["Cookie"]}]},{"type":"modify_response","id":"a3",)"
         R"("enabled":true,"operations":[{"type":"patch_json_response_body","operations":[)"
         R"({"op":"set","path":"$.data.mock","value":true},{"op":"remove","path":"$.data.secret"}]}]},)"
         R"({"type":"delay_response","id":"a4","enabled":true,"delayMs":{"min":100,"max":300}},)"
         R"({"type":"breakpoint","id":"a5","enabled":false,"mode":"response","timeoutSec":60,)"
         R"("condition":{"logic":"or","conditions":[{"field":"status","operator":"gte","value":"500"}]},)"
         R"("priority":0,"preset":null}]})";
}

// A plain rule: one host, one local answer.
std::string short_rule_json(int i) {
  const std::string n = std::to_string(i);
  return R"({"id":"rule-)" + n + R"(","description":"Answer cdn)" + n +
         R"( locally","enabled":true,"builtin":false,"stopAfterMatched":true,"match":{"domain":)"
         R"({"type":"exact","value":"cdn)" + n + R"(.example.com"},"domains":null,"originProtocol":null,"port":null,)"
         R"("path":null,"query":null,"method":null,"headers":null},"responseFilter":null,"actions":[)"
         R"({"type":"forward","id":null,"enabled":null,"subType":"content","target":null,"filePath":null,)"
         R"("mimeType":"application/json","content":"{\"ok\":true}","headers":null,"statusCode":200,)"
         R"("missingStatusCode":null,"followRedirects":null,"timeoutMs":null,"protocol":null}]})";
}

const std::string& document_text() {
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; i < 100; ++i) {
      if (i > 0) out += ',';
      out += i % 3 == 0 ? rule_json(i) : short_rule_json(i);
    }
    out += ']';
    return out;
  }();
  return text;
}

void BM_ReadForwardRulesTree(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    auto tree = utils::json::parse(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadForwardRulesTree)->Name("BM_ReadForwardRules/tree");

void BM_ReadForwardRulesTyped(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    auto tree = utils::json::parse(text);
    auto rules = utils::json::from_value<std::vector<rules::ForwardRuleConfig>>(*tree);
    if (!rules || rules->size() != 100) state.SkipWithError("the rules do not read");
    benchmark::DoNotOptimize(rules);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadForwardRulesTyped)->Name("BM_ReadForwardRules/vantrel");

void BM_WriteForwardRulesTyped(benchmark::State& state) {
  const auto list = utils::json::from_value<std::vector<rules::ForwardRuleConfig>>(*utils::json::parse(document_text()));
  if (!list || rules::forward_rules_to_json(*list) != document_text()) {
    state.SkipWithError("the written text differs from the document");
    return;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    utils::json::append_json(out, *list);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteForwardRulesTyped)->Name("BM_WriteForwardRules/vantrel");

void BM_WriteForwardRulesDump(benchmark::State& state) {
  const auto tree = *utils::json::parse(document_text());
  if (tree.dump() != document_text()) {
    state.SkipWithError("the dump differs from the document");
    return;
  }
  for (auto _ : state) {
    auto text = tree.dump();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_WriteForwardRulesDump)->Name("BM_WriteForwardRules/dump");

}  // namespace
