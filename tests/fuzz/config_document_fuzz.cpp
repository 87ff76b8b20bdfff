// Input: a configuration document as a user may have edited it by hand. Every
// rule and store section must either read or give an error text, never crash,
// hang or read out of bounds; a section that reads must write a text that reads
// back to the same written text (the store's compare-and-rewrite relies on it).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_document.hpp"
#include "rules/bypass_store.hpp"
#include "rules/dns.hpp"
#include "rules/forward_config.hpp"
#include "rules/proxy.hpp"
#include "rules/speed_limits.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/record.hpp"

namespace core = vantrel::core;
namespace json = vantrel::utils::json;
namespace rules = vantrel::rules;

namespace {

// VANTREL_FUZZ_VERBOSE=1 prints what each section gave, for triage of a seed.
const bool verbose = std::getenv("VANTREL_FUZZ_VERBOSE") != nullptr;

template <class T>
void check_section(const json::Value& document, core::ConfigSection section) {
  const json::Value* value = core::find_section(document, section);
  if (value == nullptr) return;
  auto read = json::from_value<T>(*value);
  if (verbose) {
    std::fprintf(stderr, "%s: %s\n", std::string(core::section_key(section)).c_str(),
                 read ? "read" : read.error().c_str());
  }
  if (!read) {
    if (read.error().empty()) __builtin_trap();
    return;
  }
  const std::string written = json::to_json(*read);
  auto reparsed = json::parse(written, 1 << 20);
  if (!reparsed) __builtin_trap();
  auto again = json::from_value<T>(*reparsed);
  if (!again) __builtin_trap();
  if (json::to_json(*again) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto document = json::parse(input);
  if (!document) {
    if (verbose) std::fprintf(stderr, "document: %s\n", document.error().c_str());
    if (document.error().empty()) __builtin_trap();
    return 0;
  }
  check_section<std::vector<rules::ForwardRuleConfig>>(*document, core::ConfigSection::ForwardRules);
  check_section<rules::BypassRuleStore>(*document, core::ConfigSection::BypassRules);
  check_section<rules::DownstreamRuleStore>(*document, core::ConfigSection::DownstreamRules);
  check_section<rules::DnsConfigs>(*document, core::ConfigSection::DnsConfigs);
  check_section<rules::RateLimitStoreConfig>(*document, core::ConfigSection::RateLimits);
  check_section<rules::RuleEngineSettings>(*document, core::ConfigSection::RuleSettings);
  return 0;
}
