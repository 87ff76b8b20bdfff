// Input: a configuration document as a user may have edited it by hand. Every
// rule and store section must either read or give an error text, never crash,
// hang or read out of bounds; a section that reads must write a text that reads
// back to the same written text (the store's compare-and-rewrite relies on it).
// The store itself then loads the input as its file and saves a change: a file
// it cannot read must stay as it was, and every key it does not know and every
// section that did not read must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_document.hpp"
#include "core/config_store.hpp"
#include "rules/bypass_store.hpp"
#include "rules/dns.hpp"
#include "rules/forward_config.hpp"
#include "rules/proxy.hpp"
#include "rules/speed_limits.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/record.hpp"
#include "utils/process_registry.hpp"
#include "utils/text.hpp"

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

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool is_section_key(std::string_view key) {
  for (auto s : core::kConfigSections) {
    if (core::section_key(s) == key) return true;
  }
  return false;
}

void check_store(std::string_view input, const json::Value* parsed) {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  const auto path = dir / "vantrel.dat";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(input.data(), static_cast<std::streamsize>(input.size()));

  vantrel::utils::ScopedProcessRegistry registry;
  core::ConfigStore store(path, core::ConfigStoreOptions{nullptr, "/check-page"});
  core::VantrelDatStore doc = store.load_document();
  const std::string loaded = read_all(path);  // the load may write the built-in rule back
  doc.rule_settings.enable_logging = !doc.rule_settings.enable_logging;
  const auto saved = store.save_document(doc);

  // Nothing but white space is no document either.
  const bool readable = vantrel::utils::is_valid_utf8(input) && parsed != nullptr && parsed->is_object();
  if (!readable) {
    if (saved || read_all(path) != input) __builtin_trap();
    return;
  }
  // A section that does not read takes no new value: the save is refused.
  if (doc.stored.is_held(core::ConfigSection::RuleSettings)) {
    if (saved || read_all(path) != loaded) __builtin_trap();
    return;
  }
  if (!saved) __builtin_trap();
  auto after = json::parse(read_all(path), 1 << 20);
  if (!after || !after->is_object()) __builtin_trap();
  if (parsed == nullptr || !parsed->is_object()) return;
  for (const auto& [key, value] : parsed->items()) {
    if (!is_section_key(key)) {
      if (!after->contains(key) || (*after)[key] != value) __builtin_trap();
    }
  }
  for (auto s : core::kConfigSections) {
    if (s == core::ConfigSection::RuleSettings || !doc.stored.is_held(s)) continue;
    const auto key = std::string(core::section_key(s));
    if ((*after)[key] != (*parsed)[key]) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto document = json::parse(input);
  check_store(input, document ? &*document : nullptr);
  if (!document) {
    if (verbose) std::fprintf(stderr, "document: %s\n", document.error().c_str());
    if (document.error().empty()) __builtin_trap();
    return 0;
  }
  check_section<core::PersistedConfig>(*document, core::ConfigSection::ProxyConfig);
  check_section<std::vector<rules::ForwardRuleConfig>>(*document, core::ConfigSection::ForwardRules);
  check_section<rules::BypassRuleStore>(*document, core::ConfigSection::BypassRules);
  check_section<rules::DownstreamRuleStore>(*document, core::ConfigSection::DownstreamRules);
  check_section<rules::DnsConfigs>(*document, core::ConfigSection::DnsConfigs);
  check_section<rules::RateLimitStoreConfig>(*document, core::ConfigSection::RateLimits);
  check_section<rules::RuleEngineSettings>(*document, core::ConfigSection::RuleSettings);
  return 0;
}
