// The stored forms of the rule sections of the configuration document
// (`bypassRules`, `downstreamRules` with its older form, `dnsConfigs`,
// `ruleSettings`): one golden text per section type, read back to the same
// value, the minimal forms with their defaults, and one table of reader errors
// per family. The command boundary reads and writes the same records; where its
// rules would differ (buffered bodies), these sections never are buffered.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "rules/bypass_store.hpp"
#include "rules/dns.hpp"
#include "rules/forward_config.hpp"
#include "rules/proxy.hpp"
#include "support/json_helpers.hpp"

namespace vantrel::rules {
namespace {

namespace json = utils::json;
using testing_support::expect_golden;
using testing_support::read;
using testing_support::read_error;

struct ErrorCase {
  std::string (*read)(std::string_view);
  const char* input;
  const char* error;
};

void run_error_table(std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.error) << c.input;
}

// ---- bypassRules ----------------------------------------------------------------

TEST(StoreSectionFormatTest, BypassRulesGolden) {
  BypassRuleStore store;
  store.mode = BypassListMode::Whitelist;
  store.whitelist_groups.push_back(BypassRuleGroup{
      "g1", "Group \"one\"", false, true,
      {{DomainPattern::exact("a.test"), false},
       {DomainPattern::wildcard("*.b.test"), true},
       {DomainPattern::wildcard_suffix("*.c.*"), true}}});
  store.blacklist_groups.push_back(BypassRuleGroup{"g2", "", true, false, {}});
  expect_golden(store,
                R"({"mode":"Whitelist","whitelistGroups":[{"id":"g1","name":"Group \"one\"","enabled":false,)"
                R"("system":true,"entries":[{"pattern":{"Exact":"a.test"},"enabled":false},)"
                R"({"pattern":{"Wildcard":"*.b.test"},"enabled":true},{"pattern":{"WildcardSuffix":"*.c.*"},)"
                R"("enabled":true}]}],"blacklistGroups":[{"id":"g2","name":"","enabled":true,"system":false,)"
                R"("entries":[]}]})");

  // Minimal forms: no key of the section is required; a group needs its id and
  // name, an entry its pattern. An empty section is not the default store.
  EXPECT_EQ(read<BypassRuleStore>("{}"), BypassRuleStore{});
  EXPECT_EQ(read<BypassRuleStore>("[]"), BypassRuleStore{});
  EXPECT_NE(read<BypassRuleStore>("{}"), BypassRuleStore::default_store());
  EXPECT_EQ(read<BypassRuleStore>(R"(["Blacklist"])").mode, BypassListMode::Blacklist);
  EXPECT_EQ(read<BypassRuleGroup>(R"({"id":"g","name":"n"})"), (BypassRuleGroup{"g", "n", true, false, {}}));
  EXPECT_EQ(read<BypassRuleGroup>(R"(["g","n"])"), (BypassRuleGroup{"g", "n", true, false, {}}));
  EXPECT_EQ(read<BypassRuleEntry>(R"({"pattern":{"Exact":""}})"), (BypassRuleEntry{DomainPattern::exact(""), true}));
  EXPECT_EQ(read<BypassRuleEntry>(R"([{"Wildcard":"*"}])"), (BypassRuleEntry{DomainPattern::wildcard("*"), true}));
  // Unknown keys (other case included) are skipped with their values.
  EXPECT_EQ(read<BypassRuleStore>(R"({"Mode":"Whitelist","note":{"deep":[1,{"x":null}]}})"), BypassRuleStore{});
  // The reader does not check that a stored kind fits its text.
  EXPECT_EQ(read<BypassRuleEntry>(R"({"pattern":{"Exact":"*.x"}})").pattern, DomainPattern::exact("*.x"));
}

TEST(StoreSectionFormatTest, BypassRulesReaderErrors) {
  const auto store = &read_error<BypassRuleStore>;
  const auto group = &read_error<BypassRuleGroup>;
  const auto entry = &read_error<BypassRuleEntry>;
  const auto pattern = &read_error<DomainPattern>;
  const auto mode = &read_error<BypassListMode>;
  run_error_table({
      {store, R"("x")", "invalid type: string \"x\", expected struct BypassRuleStore"},
      {store, "null", "invalid type: null, expected struct BypassRuleStore"},
      {store, R"(["Disabled",[],[],1])", "invalid length 4, expected fewer elements in array"},
      {store, R"({"mode":null})", "invalid type: null, expected string or map"},
      {store, R"({"whitelistGroups":null})", "invalid type: null, expected a sequence"},
      {store, R"({"blacklistGroups":{}})", "invalid type: map, expected a sequence"},
      // One bad group, or one bad entry deep inside, fails the whole section.
      {store, R"({"blacklistGroups":[{"id":"a","name":"b"},{"id":"c"}]})", "missing field `name`"},
      {store, R"({"whitelistGroups":[{"id":"a","name":"b","entries":[{"pattern":{"Exact":"x"}},{"pattern":"Exact"}]}]})",
       "invalid type: unit variant, expected newtype variant"},
      {mode, R"("whitelist")", "unknown variant `whitelist`, expected one of `Disabled`, `Whitelist`, `Blacklist`"},
      {mode, R"({"Whitelist":{}})", "invalid type: map, expected unit"},
      {mode, R"({"Whitelist":[]})", "invalid type: sequence, expected unit"},
      {mode, R"({"Whitelist":true})", "invalid type: boolean `true`, expected unit"},
      {mode, R"({"Disabled":null,"Whitelist":null})", "invalid value: map, expected map with a single key"},
      {mode, "{}", "invalid value: map, expected map with a single key"},
      {mode, "5", "invalid type: integer `5`, expected string or map"},
      {mode, "[]", "invalid type: sequence, expected string or map"},
      // The first missing key in declaration order, after every present key read.
      {group, "{}", "missing field `id`"},
      {group, R"({"name":"n","Id":"g"})", "missing field `id`"},
      {group, R"({"id":"g"})", "missing field `name`"},
      {group, R"({"enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {group, R"({"id":"g","name":"n","enabled":null})", "invalid type: null, expected a boolean"},
      {group, R"({"id":"g","name":"n","system":null})", "invalid type: null, expected a boolean"},
      {group, R"({"id":"g","name":"n","entries":null})", "invalid type: null, expected a sequence"},
      {group, R"({"id":null,"name":"n"})", "invalid type: null, expected a string"},
      {group, "[]", "invalid length 0, expected struct BypassRuleGroup with 5 elements"},
      {group, R"(["g"])", "invalid length 1, expected struct BypassRuleGroup with 5 elements"},
      {group, R"(["g","n",true,false,[],0])", "invalid length 6, expected fewer elements in array"},
      {group, "7", "invalid type: integer `7`, expected struct BypassRuleGroup"},
      {entry, "{}", "missing field `pattern`"},
      {entry, R"({"pattern":null})", "invalid type: null, expected string or map"},
      {entry, R"({"pattern":{"Exact":"a"},"enabled":null})", "invalid type: null, expected a boolean"},
      {entry, "[]", "invalid length 0, expected struct BypassRuleEntry with 2 elements"},
      {entry, R"([{"Exact":"a"},true,1])", "invalid length 3, expected fewer elements in array"},
      {entry, R"("a")", "invalid type: string \"a\", expected struct BypassRuleEntry"},
      {pattern, R"("Exact")", "invalid type: unit variant, expected newtype variant"},
      {pattern, R"("WildcardSuffix")", "invalid type: unit variant, expected newtype variant"},
      {pattern, R"("a.test")", "unknown variant `a.test`, expected one of `Exact`, `Wildcard`, `WildcardSuffix`"},
      {pattern, R"({"exact":"a"})", "unknown variant `exact`, expected one of `Exact`, `Wildcard`, `WildcardSuffix`"},
      {pattern, R"({"Exact":null})", "invalid type: null, expected a string"},
      {pattern, R"({"Exact":5})", "invalid type: integer `5`, expected a string"},
      {pattern, R"({"Exact":"a","Wildcard":"b"})", "invalid value: map, expected map with a single key"},
      {pattern, "{}", "invalid value: map, expected map with a single key"},
      {pattern, "null", "invalid type: null, expected string or map"},
      {pattern, R"(["Exact","a"])", "invalid type: sequence, expected string or map"},
  });
}

// ---- downstreamRules --------------------------------------------------------------

DownstreamConfig full_proxy() {
  return DownstreamConfig{ProxyType::Socks5, "10.0.0.2", 65535, ProxyAuth{"u\"1", "p\\2"}, true, true, true};
}

TEST(StoreSectionFormatTest, DownstreamRulesGolden) {
  DownstreamRuleStore store;
  store.mode = BypassListMode::Blacklist;
  store.whitelist = {DomainPattern::exact("w.test")};
  store.blacklist = {DomainPattern::wildcard("*.x"), DomainPattern::wildcard_suffix("*.y.*")};
  store.proxy = full_proxy();
  expect_golden(store,
                R"({"mode":"Blacklist","whitelist":[{"Exact":"w.test"}],"blacklist":[{"Wildcard":"*.x"},)"
                R"({"WildcardSuffix":"*.y.*"}],"proxy":{"proxy_type":"Socks5","host":"10.0.0.2","port":65535,)"
                R"("auth":{"username":"u\"1","password":"p\\2"},"tls_insecure":true,"force_downstream_dns":true,)"
                R"("enabled":true}})");

  // Minimal forms: the section has no required key and, in its array form, no
  // required position (`proxy` is default none, so the array may end before it).
  EXPECT_EQ(read<DownstreamRuleStore>("{}"), DownstreamRuleStore{});
  EXPECT_EQ(read<DownstreamRuleStore>("[]"), DownstreamRuleStore{});
  EXPECT_EQ(read<DownstreamRuleStore>(R"(["Whitelist",[{"Exact":"a"}],[]])").whitelist,
            std::vector<DomainPattern>{DomainPattern::exact("a")});
  EXPECT_EQ(read<DownstreamRuleStore>(R"({"proxy":null})").proxy, std::nullopt);
  const DownstreamConfig minimal{ProxyType::Https, "", 0, std::nullopt, false, false, false};
  EXPECT_EQ(read<DownstreamConfig>(R"({"proxy_type":"Https","host":"","port":0,"tls_insecure":false})"), minimal);
  EXPECT_EQ(read<DownstreamConfig>(R"({"proxy_type":{"Https":null},"host":"","port":0,"auth":null,"tls_insecure":false})"),
            minimal);
  // The array form needs its first five positions; `auth` may be null there.
  EXPECT_EQ(read<DownstreamConfig>(R"(["Https","",0,null,false])"), minimal);
  EXPECT_EQ(read<DownstreamConfig>(R"(["Socks5","10.0.0.2",65535,["u\"1","p\\2"],true,true,true])"), full_proxy());
  // camelCase keys are unknown here.
  EXPECT_EQ(read<DownstreamConfig>(
                R"({"proxy_type":"Https","host":"","port":0,"tls_insecure":false,"tlsInsecure":true,"Enabled":true})"),
            minimal);
}

TEST(StoreSectionFormatTest, DownstreamRulesReaderErrors) {
  const auto store = &read_error<DownstreamRuleStore>;
  const auto proxy = &read_error<DownstreamConfig>;
  const auto auth = &read_error<ProxyAuth>;
  const auto type = &read_error<ProxyType>;
  run_error_table({
      {store, "true", "invalid type: boolean `true`, expected struct DownstreamRuleStore"},
      {store, R"(["Disabled",[],[],null,1])", "invalid length 5, expected fewer elements in array"},
      {store, R"({"mode":null})", "invalid type: null, expected string or map"},
      // The older form's mode is what makes the current reader fail.
      {store, R"({"mode":{"Whitelist":[{"Exact":"a"}]}})", "invalid type: sequence, expected unit"},
      {store, R"({"whitelist":null})", "invalid type: null, expected a sequence"},
      {store, R"({"blacklist":["Exact"]})", "invalid type: unit variant, expected newtype variant"},
      {store, R"({"proxy":{"proxy_type":"Http","host":"h","port":1}})", "missing field `tls_insecure`"},
      {store, R"({"proxy":{"proxy_type":"Http","host":"h","port":70000,"tls_insecure":false}})",
       "invalid value: integer `70000`, expected u16"},
      {proxy, "{}", "missing field `proxy_type`"},
      {proxy, R"({"proxyType":"Http","host":"h","port":1,"tls_insecure":false})", "missing field `proxy_type`"},
      {proxy, R"({"port":1,"tls_insecure":false})", "missing field `proxy_type`"},
      {proxy, R"({"proxy_type":"Http","tls_insecure":false})", "missing field `host`"},
      {proxy, R"({"proxy_type":"Http","host":"h"})", "missing field `port`"},
      {proxy, R"({"proxy_type":null,"host":"h","port":1,"tls_insecure":false})",
       "invalid type: null, expected string or map"},
      // Read from the document, a word's single-key object takes only null.
      {proxy, R"({"proxy_type":{"Https":{}},"host":"h","port":1,"tls_insecure":false})",
       "invalid type: map, expected unit"},
      {proxy, R"({"proxy_type":"Http","host":null,"port":1,"tls_insecure":false})",
       "invalid type: null, expected a string"},
      {proxy, R"({"proxy_type":"Http","host":"h","port":null,"tls_insecure":false})",
       "invalid type: null, expected u16"},
      {proxy, R"({"proxy_type":"Http","host":"h","port":65536,"tls_insecure":false})",
       "invalid value: integer `65536`, expected u16"},
      {proxy, R"({"proxy_type":"Http","host":"h","port":-1,"tls_insecure":false})",
       "invalid value: integer `-1`, expected u16"},
      {proxy, R"({"proxy_type":"Http","host":"h","port":80.0,"tls_insecure":false})",
       "invalid type: floating point `80.0`, expected u16"},
      {proxy, R"({"proxy_type":"Http","host":"h","port":"8080","tls_insecure":false})",
       "invalid type: string \"8080\", expected u16"},
      {proxy, R"({"proxy_type":"Http","host":"h","port":1,"tls_insecure":null})",
       "invalid type: null, expected a boolean"},
      {proxy, R"({"proxy_type":"Http","host":"h","port":1,"tls_insecure":false,"force_downstream_dns":null})",
       "invalid type: null, expected a boolean"},
      {proxy, R"({"proxy_type":"Http","host":"h","port":1,"tls_insecure":false,"enabled":null})",
       "invalid type: null, expected a boolean"},
      {proxy, R"(["Http","h",1,null])", "invalid length 4, expected struct DownstreamConfig with 7 elements"},
      {proxy, R"(["Http","h",1])", "invalid length 3, expected struct DownstreamConfig with 7 elements"},
      {proxy, "[]", "invalid length 0, expected struct DownstreamConfig with 7 elements"},
      {proxy, R"(["Http","h",1,null,false,false,false,0])", "invalid length 8, expected fewer elements in array"},
      {proxy, R"("h:1")", "invalid type: string \"h:1\", expected struct DownstreamConfig"},
      {auth, "{}", "missing field `username`"},
      {auth, R"({"password":"p"})", "missing field `username`"},
      {auth, R"({"username":"u"})", "missing field `password`"},
      {auth, R"({"username":"u","password":null})", "invalid type: null, expected a string"},
      {auth, R"({"username":1,"password":"p"})", "invalid type: integer `1`, expected a string"},
      {auth, "[]", "invalid length 0, expected struct ProxyAuth with 2 elements"},
      {auth, R"(["u"])", "invalid length 1, expected struct ProxyAuth with 2 elements"},
      {auth, R"(["u","p","x"])", "invalid length 3, expected fewer elements in array"},
      {auth, "5", "invalid type: integer `5`, expected struct ProxyAuth"},
      {type, R"("http")", "unknown variant `http`, expected one of `Http`, `Https`, `Socks5`"},
      {type, R"("SOCKS5")", "unknown variant `SOCKS5`, expected one of `Http`, `Https`, `Socks5`"},
      // The word is judged before its value.
      {type, R"({"socks":1})", "unknown variant `socks`, expected one of `Http`, `Https`, `Socks5`"},
      {type, R"({"Http":true})", "invalid type: boolean `true`, expected unit"},
      {type, R"({"Socks5":{}})", "invalid type: map, expected unit"},
      {type, R"({"Http":null,"Https":null})", "invalid value: map, expected map with a single key"},
      {type, "{}", "invalid value: map, expected map with a single key"},
      {type, "1", "invalid type: integer `1`, expected string or map"},
      {type, "null", "invalid type: null, expected string or map"},
  });
}

TEST(StoreSectionFormatTest, DownstreamRulesOlderForm) {
  // Patterns inside the mode; converted, the other list is empty and the proxy carries over.
  const auto legacy = read<DownstreamRuleConfigLegacy>(
      R"({"mode":{"Whitelist":[{"Exact":"a.test"},{"Wildcard":"*.b"}]},"proxy":{"proxy_type":"Http",)"
      R"("host":"10.0.0.1","port":3128,"tls_insecure":false}})");
  DownstreamRuleStore expected;
  expected.mode = BypassListMode::Whitelist;
  expected.whitelist = {DomainPattern::exact("a.test"), DomainPattern::wildcard("*.b")};
  expected.proxy = DownstreamConfig{ProxyType::Http, "10.0.0.1", 3128, std::nullopt, false, false, false};
  EXPECT_EQ(downstream_store_from_legacy(legacy), expected);

  const auto blacklist = downstream_store_from_legacy(
      read<DownstreamRuleConfigLegacy>(R"({"mode":{"Blacklist":[{"WildcardSuffix":"*.c.*"}]},"proxy":null})"));
  EXPECT_EQ(blacklist.mode, BypassListMode::Blacklist);
  EXPECT_TRUE(blacklist.whitelist.empty());
  EXPECT_EQ(blacklist.blacklist, std::vector<DomainPattern>{DomainPattern::wildcard_suffix("*.c.*")});
  EXPECT_EQ(blacklist.proxy, std::nullopt);

  // Both keys default: an empty object or array is disabled with no proxy.
  for (const char* text : {"{}", "[]", R"({"mode":"Disabled"})", R"({"mode":{"Disabled":null}})", R"([{"Whitelist":[]}])"}) {
    const auto store = downstream_store_from_legacy(read<DownstreamRuleConfigLegacy>(text));
    EXPECT_TRUE(store.whitelist.empty() && store.blacklist.empty() && !store.proxy) << text;
  }

  const auto legacy_error = &read_error<DownstreamRuleConfigLegacy>;
  run_error_table({
      {legacy_error, R"({"mode":"Whitelist"})", "invalid type: unit variant, expected newtype variant"},
      {legacy_error, R"({"mode":{"Whitelist":null}})", "invalid type: null, expected a sequence"},
      {legacy_error, R"({"mode":{"Blacklist":{}}})", "invalid type: map, expected a sequence"},
      {legacy_error, R"({"mode":{"Disabled":{}}})", "invalid type: map, expected unit"},
      {legacy_error, R"({"mode":{"Whitelist":[{"Exact":"a"},"b"]}})",
       "unknown variant `b`, expected one of `Exact`, `Wildcard`, `WildcardSuffix`"},
      {legacy_error, R"({"mode":{"Whitelist":["Exact"]}})", "invalid type: unit variant, expected newtype variant"},
      {legacy_error, R"({"mode":"whitelist"})", "unknown variant `whitelist`, expected one of `Disabled`, `Whitelist`, `Blacklist`"},
      {legacy_error, R"({"proxy":{"proxy_type":"Http","host":"h","port":70000,"tls_insecure":false}})",
       "invalid value: integer `70000`, expected u16"},
      {legacy_error, R"(["Disabled",null,1])", "invalid length 3, expected fewer elements in array"},
      {legacy_error, "1", "invalid type: integer `1`, expected struct DownstreamRuleConfigLegacy"},
  });
}

// ---- dnsConfigs ---------------------------------------------------------------------

TEST(StoreSectionFormatTest, DnsConfigsGolden) {
  DnsConfigs configs;
  configs.default_environment = "dev";
  configs.environments["dev"].hosts["a.test"] = DnsHostEntry{"10.0.0.1", false};
  configs.environments["empty"] = DnsEnvironment{};
  configs.global_hosts["b.test"] = DnsHostEntry{"::1", true};
  expect_golden(configs,
                R"({"defaultEnvironment":"dev","environments":{"dev":{"hosts":{"a.test":{"ip":"10.0.0.1",)"
                R"("enabled":false}}},"empty":{"hosts":{}}},"globalHosts":{"b.test":{"ip":"::1","enabled":true}}})");

  EXPECT_EQ(read<DnsConfigs>("{}"), DnsConfigs{});
  EXPECT_EQ(read<DnsConfigs>("[]"), DnsConfigs{});
  EXPECT_EQ(DnsConfigs{}.default_environment, "prod");
  EXPECT_EQ(read<DnsEnvironment>("{}"), DnsEnvironment{});
  EXPECT_EQ(read<DnsEnvironment>("[]"), DnsEnvironment{});
  // A default environment that names no environment reads unchanged.
  EXPECT_EQ(read<DnsConfigs>(R"({"defaultEnvironment":"nowhere"})").default_environment, "nowhere");

  // Every form of a host entry; written back, always the full object.
  struct Case {
    const char* entry;
    DnsHostEntry expected;
  };
  const Case cases[] = {
      {R"("10.0.0.9")", {"10.0.0.9", true}},
      {R"("")", {"", true}},
      {R"({"ip":"10.0.0.9"})", {"10.0.0.9", true}},
      {R"({"enabled":false,"ip":"10.0.0.9","note":1})", {"10.0.0.9", false}},
      {R"(["10.0.0.9"])", {"10.0.0.9", true}},
      {R"(["10.0.0.9",false])", {"10.0.0.9", false}},
  };
  for (const auto& c : cases) {
    const auto read_back = read<DnsConfigs>(std::string(R"({"globalHosts":{"h":)") + c.entry + "}}");
    ASSERT_EQ(read_back.global_hosts.count("h"), 1u) << c.entry;
    EXPECT_EQ(read_back.global_hosts.at("h"), c.expected) << c.entry;
    EXPECT_EQ(json::to_json(read_back.global_hosts.at("h")),
              std::string(R"({"ip":")") + c.expected.ip + R"(","enabled":)" + (c.expected.enabled ? "true" : "false") +
                  "}");
  }
}

TEST(StoreSectionFormatTest, DnsConfigsReaderErrors) {
  const auto configs = &read_error<DnsConfigs>;
  const auto environment = &read_error<DnsEnvironment>;
  constexpr const char* kMismatch = "data did not match any variant of untagged enum DnsHostEntryRepr";
  run_error_table({
      {configs, R"("x")", "invalid type: string \"x\", expected struct DnsConfigs"},
      {configs, R"(["prod",{},{},1])", "invalid length 4, expected fewer elements in array"},
      {configs, R"({"defaultEnvironment":null})", "invalid type: null, expected a string"},
      {configs, R"({"defaultEnvironment":1})", "invalid type: integer `1`, expected a string"},
      {configs, R"({"environments":null})", "invalid type: null, expected a map"},
      {configs, R"({"environments":[]})", "invalid type: sequence, expected a map"},
      {configs, R"({"globalHosts":null})", "invalid type: null, expected a map"},
      {configs, R"({"environments":{"e":{"hosts":null}}})", "invalid type: null, expected a map"},
      {configs, R"({"environments":{"e":5}})", "invalid type: integer `5`, expected struct DnsEnvironment"},
      {configs, R"({"environments":{"e":{"hosts":{"h":null}}}})", kMismatch},
      // Whatever fails inside the object or array form, the union's one text.
      {configs, R"({"globalHosts":{"h":null}})", kMismatch},
      {configs, R"({"globalHosts":{"h":5}})", kMismatch},
      {configs, R"({"globalHosts":{"h":true}})", kMismatch},
      {configs, R"({"globalHosts":{"h":{}}})", kMismatch},
      {configs, R"({"globalHosts":{"h":{"enabled":true}}})", kMismatch},
      {configs, R"({"globalHosts":{"h":{"ip":"1.2.3.4","enabled":null}}})", kMismatch},
      {configs, R"({"globalHosts":{"h":{"ip":5}}})", kMismatch},
      {configs, R"({"globalHosts":{"h":[]}})", kMismatch},
      {configs, R"({"globalHosts":{"h":["1.2.3.4",true,3]}})", kMismatch},
      {configs, R"({"globalHosts":{"ok":"1.2.3.4","h":[5]}})", kMismatch},
      {environment, R"("x")", "invalid type: string \"x\", expected struct DnsEnvironment"},
      {environment, R"([{},1])", "invalid length 2, expected fewer elements in array"},
      {environment, R"({"hosts":[]})", "invalid type: sequence, expected a map"},
  });
}

// ---- ruleSettings -------------------------------------------------------------------

TEST(StoreSectionFormatTest, RuleSettingsGoldenAndErrors) {
  expect_golden(RuleEngineSettings{false}, R"({"enableLogging":false})");
  expect_golden(RuleEngineSettings{true}, R"({"enableLogging":true})");
  EXPECT_TRUE(read<RuleEngineSettings>("{}").enable_logging);
  EXPECT_TRUE(read<RuleEngineSettings>("[]").enable_logging);
  EXPECT_FALSE(read<RuleEngineSettings>("[false]").enable_logging);
  EXPECT_TRUE(read<RuleEngineSettings>(R"({"EnableLogging":false})").enable_logging);

  const auto settings = &read_error<RuleEngineSettings>;
  run_error_table({
      {settings, R"({"enableLogging":null})", "invalid type: null, expected a boolean"},
      {settings, R"({"enableLogging":"false"})", "invalid type: string \"false\", expected a boolean"},
      {settings, R"([true,1])", "invalid length 2, expected fewer elements in array"},
      {settings, "5", "invalid type: integer `5`, expected struct RuleEngineSettings"},
      {settings, "null", "invalid type: null, expected struct RuleEngineSettings"},
  });
}

}  // namespace
}  // namespace vantrel::rules
