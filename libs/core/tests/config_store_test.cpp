#include "core/config_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/runtime_settings.hpp"
#include "platform/protected_password.hpp"
#include "platform/tests/platform_test_support.hpp"
#include "rules/builtin_rule.hpp"
#include "rules/runtime.hpp"
#include "support/json_helpers.hpp"
#include "support/log_capture.hpp"
#include "utils/process_registry.hpp"
#include "utils/runtime.hpp"

namespace vantrel::core {
namespace {

namespace fs = std::filesystem;
using platform::testing_support::mode_of;
using platform::testing_support::read_file;
using platform::testing_support::TempDir;
using platform::testing_support::write_file;
using testing_support::j;

constexpr std::string_view kTarget = "vantrel_core::config_store";

class ConfigStoreTest : public testing::Test {
 protected:
  fs::path path() const { return dir_.path() / "data" / "vantrel.dat"; }
  std::shared_ptr<ConfigStore> make_store(std::shared_ptr<const utils::json::SecretProtector> secrets = nullptr) {
    auto store = init_config_store(path(), ConfigStoreOptions{std::move(secrets), "/check-page"});
    EXPECT_TRUE(store.has_value());
    return store ? *store : nullptr;
  }
  std::string file() const { return read_file(path()); }
  ino_t inode() const {
    struct stat st{};
    ::stat(path().c_str(), &st);
    return st.st_ino;
  }
  std::vector<std::string> top_level_keys() const {
    std::vector<std::string> keys;
    const auto doc = j(file());
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    return keys;
  }

  static rules::DownstreamConfig proxy_with_password(std::string password) {
    rules::DownstreamConfig proxy;
    proxy.host = "10.1.1.1";
    proxy.port = 3128;
    proxy.auth = rules::ProxyAuth{"user", std::move(password)};
    return proxy;
  }

  utils::ScopedProcessRegistry registry_;
  TempDir dir_;
};

const std::vector<std::string> kSections{"proxyConfig",     "forwardRules", "bypassRules", "downstreamRules",
                                         "dnsConfigs",      "rateLimits",   "ruleSettings"};

TEST_F(ConfigStoreTest, ANewDocumentStartsEmptyAndTheFirstLoadCompletesIt) {
  auto store = make_store();
  EXPECT_EQ(file(), "{}");
  EXPECT_EQ(mode_of(path()), 0600u);
  EXPECT_EQ(mode_of(path().parent_path()), 0700u);

  testing_support::LogCapture capture;
  const VantrelDatStore doc = store->load_document();
  EXPECT_EQ(doc, VantrelDatStore::default_document("/check-page"));
  ASSERT_EQ(doc.forward_rules.size(), 1u);
  EXPECT_EQ(doc.forward_rules[0].id, rules::kBuiltinRuleId);
  EXPECT_EQ(capture.count_containing("Failed"), 0u) << capture.joined();

  const std::string text = file();
  EXPECT_EQ(top_level_keys(), kSections);
  EXPECT_TRUE(text.starts_with("{\n  \"proxyConfig\": {\n    \"proxy_host\": \"0.0.0.0\",\n    \"proxy_port\": 8800,\n"))
      << text;
  EXPECT_NE(text.find("\n  \"rateLimits\": {\n    \"requestSpeed\": null,\n    \"responseSpeed\": null\n  },\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\n  \"ruleSettings\": {\n    \"enableLogging\": true\n  }\n}")) << text;
  EXPECT_EQ(mode_of(path()), 0600u);

  std::vector<std::string> proxy_keys;
  const auto written = j(text);
  for (const auto& [k, v] : written["proxyConfig"].items()) proxy_keys.push_back(k);
  EXPECT_EQ(proxy_keys, (std::vector<std::string>{"proxy_host", "proxy_port", "proxy_enabled", "enable_mitm",
                                                  "request_body_threshold_bytes", "response_body_threshold_bytes",
                                                  "capture_full_body_enabled", "body_size_limit", "dns_config",
                                                  "max_sessions"}));
  // Loading again changes nothing on disk.
  const ino_t before = inode();
  EXPECT_EQ(store->load_document(), doc);
  EXPECT_EQ(inode(), before);
}

// Without a stored bypass list (a first start, a hand edit that removed it)
// local and system traffic is left alone; a list the user stored, even an
// empty one, is used as it is.
TEST_F(ConfigStoreTest, AMissingBypassListIsTheDefaultOne) {
  auto store = make_store();
  const VantrelDatStore first = store->load_document();
  EXPECT_EQ(first.bypass_rules, rules::BypassRuleStore::default_store());
  const auto written = j(file())["bypassRules"];
  EXPECT_EQ(written["mode"], "Blacklist");
  ASSERT_EQ(written["blacklistGroups"].size(), 2u);
  EXPECT_EQ(written["blacklistGroups"][0]["id"], "system-local");
  EXPECT_EQ(written["blacklistGroups"][1]["id"], "system-services");
  EXPECT_TRUE(rules::should_bypass_host(rules::BypassState(first.bypass_rules.to_bypass_mode()), "localhost"));

  auto edited = j(file());
  edited.erase("bypassRules");
  write_file(path(), edited.dump(2));
  EXPECT_EQ(store->load_document().bypass_rules, rules::BypassRuleStore::default_store());

  edited["bypassRules"] = j("{}");
  write_file(path(), edited.dump(2));
  EXPECT_EQ(store->load_document().bypass_rules, rules::BypassRuleStore{});
}

// A file the store cannot read is never written: every load gives the
// defaults with one warning per section, every save fails with the reason.
TEST_F(ConfigStoreTest, AnUnreadableDocumentIsNeverOverwritten) {
  struct Case {
    const char* name;
    std::string content;  // written as the file, unless `setup` makes the path
    void (*setup)(const fs::path&);
    std::string error_start;
  };
  const std::vector<Case> cases{
      {"array", "[1]", nullptr, "Failed to load configuration: Config file "},
      {"truncated", R"({"proxyConfig": {"proxy_port": 80)", nullptr, "Failed to load configuration: Failed to parse"},
      {"broken", "{,}", nullptr, "Failed to load configuration: Failed to parse config file "},
      {"invalid utf-8", "{\"a\": \"\xff\"}", nullptr, "Failed to load configuration: Failed to read config file "},
      {"directory", "", [](const fs::path& p) { fs::create_directories(p); },
       "Failed to load configuration: Failed to read config file "},
      {"fifo", "", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Failed to load configuration: Failed to read config file "},
      // Nothing to read is no document: the user mends the file, not a save.
      {"white space", " \n\t\r\n", nullptr, "Failed to load configuration: Failed to parse config file "},
      {"empty", "", nullptr, "Failed to load configuration: Failed to parse config file "},
      {"dangling link", "", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone.dat", p); },
       "Failed to load configuration: Failed to read config file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::ScopedProcessRegistry registry;
    fs::remove_all(path());
    fs::create_directories(path().parent_path());
    if (c.setup != nullptr) {
      c.setup(path());
    } else {
      write_file(path(), c.content);
    }
    auto store = make_store();
    testing_support::LogCapture capture;
    // A failed load, not a document of defaults; with nothing read before,
    // the plain accessor gives the defaults.
    const auto loaded = store->try_load_document();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().to_string().starts_with(c.error_start)) << loaded.error().to_string();
    EXPECT_EQ(store->load_document(), VantrelDatStore::default_document("/check-page"));
    EXPECT_EQ(capture.count_containing("from store: "), 0u) << capture.joined();
    EXPECT_EQ(capture.count_containing("Failed to persist builtin forward rules: "), 0u) << capture.joined();

    VantrelDatStore changed = store->load_document();
    changed.rule_settings.enable_logging = false;
    auto saved = store->save_document(changed);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().to_string().starts_with(c.error_start)) << saved.error().to_string();
    EXPECT_FALSE(store->save_persisted(PersistedConfig{}).has_value());
    if (c.setup == nullptr) {
      EXPECT_EQ(file(), c.content);
    } else {
      EXPECT_TRUE(fs::exists(fs::symlink_status(path())));  // nothing put in its place
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(path())));
    }
    EXPECT_TRUE(get_global_rule_settings());  // a failed save changes no setting
  }
}

TEST_F(ConfigStoreTest, EachSectionFallsBackOnItsOwnAndIsKeptAsStored) {
  const std::string stored_proxy = R"({"proxy_host":"127.0.0.1","proxy_enabled":true})";
  write_file(path(), R"({"proxyConfig":)" + stored_proxy + R"(,"rateLimits":{"requestSpeed":{"max":64}},)" +
                         R"("dnsConfigs":{"defaultEnvironment":7}})");
  auto store = make_store();
  testing_support::LogCapture capture("warn");  // the warnings only
  VantrelDatStore doc = store->load_document();
  EXPECT_EQ(doc.proxy_config, PersistedConfig{});
  EXPECT_EQ(doc.dns_configs, rules::DnsConfigs{});
  ASSERT_TRUE(doc.rate_limits.request_speed.has_value());
  EXPECT_EQ(doc.rate_limits.request_speed->max, 64u);
  EXPECT_EQ(capture.messages(kTarget),
            (std::vector<std::string>{
                "Failed to deserialize proxy config from store: Failed to load configuration: Failed to deserialize "
                "'proxyConfig': missing field `proxy_port`. Using default config.",
                "Failed to deserialize DNS configs from store: Failed to load configuration: Failed to deserialize "
                "'dnsConfigs': invalid type: integer `7`, expected a string. Using defaults."}));

  // A save that changes another section writes the sections that did not
  // read back exactly as they were.
  doc.rule_settings.enable_logging = false;
  ASSERT_TRUE(store->save_document(doc).has_value());
  const auto saved = j(file());
  EXPECT_EQ(saved["proxyConfig"], j(stored_proxy));
  EXPECT_EQ(saved["dnsConfigs"], j(R"({"defaultEnvironment":7})"));
  EXPECT_EQ(saved["ruleSettings"], j(R"({"enableLogging":false})"));

  // A new value would lose what the file holds: the save says why it cannot,
  // and once the user mends the section it takes new values again.
  doc = store->load_document();
  doc.proxy_config.proxy_port = 8123;
  const std::string before = file();
  const auto refused = store->save_document(doc);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "Failed to save configuration: Section 'proxyConfig' of " + path().string() +
                " does not read, and a save would lose it: Failed to deserialize 'proxyConfig': missing field "
                "`proxy_port`. Mend or remove it in the file, then try again");
  EXPECT_EQ(file(), before);
  auto mended = j(file());
  mended["proxyConfig"] = j(R"({"proxy_host":"127.0.0.1","proxy_port":8800,"proxy_enabled":true,"enable_mitm":true,)"
                            R"("dns_config":{"custom_servers":[],"hosts":{},"enable_dot":false,"cache_ttl":60},)"
                            R"("max_sessions":10})");
  write_file(path(), mended.dump(2));
  doc = store->load_document();
  doc.proxy_config.proxy_port = 8123;
  ASSERT_TRUE(store->save_document(doc).has_value());
  EXPECT_EQ(j(file())["proxyConfig"]["proxy_port"], 8123);
}

// One wrong type in a hand-edited rule: the section does not read, so it is
// handled as a file that does not parse. The rules in use stay, a save that
// would replace the section says why it cannot, and the file loses nothing.
TEST_F(ConfigStoreTest, AHandEditedRuleThatDoesNotReadKeepsTheRulesInUseAndLosesNothing) {
  auto store = make_store();
  VantrelDatStore doc = store->load_document();
  const auto rule = [](std::string_view id, std::string_view status) {
    return j(fmt::format(R"({{"id":"{}","description":"","enabled":true,"actions":[{{"type":"forward",)"
                         R"("subType":"content","content":"hi","statusCode":{}}}]}})",
                         id, status));
  };
  doc.forward_rules.push_back(utils::json::from_value<rules::ForwardRuleConfig>(rule("mine", "201")).value());
  ASSERT_TRUE(store->save_document(doc).has_value());
  const std::vector<rules::ForwardRuleConfig> in_use = store->load_document().forward_rules;
  ASSERT_EQ(in_use.size(), 2u);

  auto edited = j(file());
  edited["forwardRules"].push_back(rule("hand", R"("200")"));
  write_file(path(), edited.dump(2));
  const std::string hand_edited = file();
  testing_support::LogCapture capture("warn");
  EXPECT_EQ(store->load_document().forward_rules, in_use);
  const std::string why =
      R"(Failed to deserialize 'forwardRules': invalid type: string "200", expected u16)";
  EXPECT_EQ(capture.messages(kTarget),
            std::vector<std::string>{"Failed to deserialize forward rules from store: Failed to load configuration: " +
                                     why + ". Keeping the rules in use."});

  // Every edit that would store rules: the rule commands' and a whole document's.
  const std::string refused = "Failed to save configuration: Section 'forwardRules' of " + path().string() +
                              " does not read, and a save would lose it: " + why +
                              ". Mend or remove it in the file, then try again";
  const auto upsert = store->edit_document([&](VantrelDatStore& d) -> utils::Result<void> {
    d.forward_rules.push_back(in_use.back());
    d.forward_rules.back().id = "new";
    return {};
  });
  ASSERT_FALSE(upsert.has_value());
  EXPECT_EQ(upsert.error().step, EditStep::Save);
  EXPECT_EQ(upsert.error().error.to_string(), refused);
  VantrelDatStore whole = VantrelDatStore::default_document("/check-page");
  const auto replaced = store->save_document(whole);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().to_string(), refused);
  EXPECT_EQ(file(), hand_edited);

  // Edits of other sections go through and write the rules back as they were.
  ASSERT_TRUE(store->edit_document([](VantrelDatStore& d) -> utils::Result<void> {
    d.rule_settings.enable_logging = false;
    return {};
  }));
  PersistedConfig persisted = store->load_document().proxy_config;
  persisted.proxy_port = 8123;
  ASSERT_TRUE(store->save_persisted(persisted).has_value());
  EXPECT_EQ(j(file())["forwardRules"], j(hand_edited)["forwardRules"]);
  EXPECT_FALSE(j(file())["ruleSettings"]["enableLogging"].get<bool>());
  EXPECT_EQ(j(file())["proxyConfig"]["proxy_port"], 8123);
  EXPECT_EQ(store->load_document().forward_rules, in_use);

  // Mended, the hand-edited rule runs and rule edits are stored again.
  edited = j(file());
  edited["forwardRules"][2] = rule("hand", "200");
  write_file(path(), edited.dump(2));
  const VantrelDatStore mended = store->load_document();
  ASSERT_EQ(mended.forward_rules.size(), 3u);
  EXPECT_EQ(mended.forward_rules[2].id, "hand");
  ASSERT_TRUE(store->edit_document([](VantrelDatStore& d) -> utils::Result<void> {
    d.forward_rules.pop_back();
    return {};
  }));
  EXPECT_EQ(j(file())["forwardRules"].size(), 2u);
}

TEST_F(ConfigStoreTest, OlderDownstreamSettingsMoveToTheirOwnSection) {
  write_file(path(), R"({"proxyConfig":{"proxy_port":8800,"proxy_enabled":false,"enable_mitm":true,)"
                     R"("downstream_mode":{"Whitelist":[{"Exact":"a.test"}]},)"
                     R"("downstream_proxy":{"proxy_type":"Socks5","host":"10.0.0.2","port":1080,"tls_insecure":false,"enabled":true},)"
                     R"("dns_config":{"custom_servers":[],"hosts":{},"enable_dot":false,"cache_ttl":60},"max_sessions":10}})");
  auto store = make_store();
  VantrelDatStore doc = store->load_document();
  EXPECT_EQ(doc.downstream_rules.mode, rules::BypassListMode::Whitelist);
  ASSERT_EQ(doc.downstream_rules.whitelist.size(), 1u);
  ASSERT_TRUE(doc.downstream_rules.proxy.has_value());
  EXPECT_EQ(doc.downstream_rules.proxy->host, "10.0.0.2");

  const auto saved = j(file());  // the first load wrote the built-in rule back
  EXPECT_EQ(saved["proxyConfig"].size(), 10u);
  EXPECT_FALSE(saved["proxyConfig"].contains("downstream_mode"));
  EXPECT_EQ(saved["downstreamRules"]["mode"], "Whitelist");
  EXPECT_EQ(saved["downstreamRules"]["proxy"]["host"], "10.0.0.2");
}

TEST_F(ConfigStoreTest, DownstreamRulesInTheOlderFormAreConverted) {
  write_file(path(), R"({"downstreamRules":{"mode":{"Blacklist":[{"Exact":"b.test"}]},"proxy":null}})");
  auto store = make_store();
  testing_support::LogCapture capture("warn");  // the warnings only
  VantrelDatStore doc = store->load_document();
  EXPECT_EQ(doc.downstream_rules.mode, rules::BypassListMode::Blacklist);
  EXPECT_EQ(doc.downstream_rules.blacklist.size(), 1u);
  EXPECT_EQ(capture.count_containing("Attempting legacy schema."), 1u);

  // Neither form: the list in use stays, with the one warning; at a start
  // (nothing read yet) the list comes from the proxy settings.
  utils::ScopedProcessRegistry registry;
  write_file(path(), R"({"downstreamRules":{"mode":5}})");
  capture.clear();
  EXPECT_EQ(store->load_document().downstream_rules, doc.downstream_rules);
  EXPECT_EQ(capture.messages(kTarget).size(), 1u) << capture.joined();
  capture.clear();
  write_file(path(), R"({"downstreamRules":{"mode":5}})");
  EXPECT_EQ(make_store()->load_document().downstream_rules, downstream_rules_from_persisted(PersistedConfig{}));
  EXPECT_EQ(capture.messages(kTarget).size(), 1u) << capture.joined();
}

TEST_F(ConfigStoreTest, UnknownKeysKeepTheirValueAndPlace) {
  write_file(path(), R"({"zeta":{"n":1},"ruleSettings":{"enableLogging":true},"alpha":[1,2]})");
  auto store = make_store();
  for (int i = 0; i < 3; ++i) {
    VantrelDatStore doc = store->load_document();
    doc.rule_settings.enable_logging = (i % 2) == 0;
    ASSERT_TRUE(store->save_document(doc).has_value());
  }
  EXPECT_EQ(top_level_keys(), (std::vector<std::string>{"zeta", "proxyConfig", "forwardRules", "bypassRules",
                                                        "downstreamRules", "dnsConfigs", "rateLimits", "ruleSettings",
                                                        "alpha"}));
  EXPECT_EQ(j(file())["zeta"], j(R"({"n":1})"));
  EXPECT_EQ(j(file())["alpha"], j("[1,2]"));
}

// A save starts from the file as the store last wrote it only while the file
// is unchanged: a key added by hand between two saves stays, and the second
// save's change is in the file beside it.
TEST_F(ConfigStoreTest, AHandEditBetweenSavesIsKeptByTheNextSave) {
  auto store = make_store();
  VantrelDatStore doc = store->load_document();
  doc.rule_settings.enable_logging = true;
  ASSERT_TRUE(store->save_document(doc).has_value());
  auto edited = j(file());
  edited["handAdded"] = j(R"({"n":2})");
  write_file(path(), edited.dump(2));
  doc = store->load_document();
  doc.rule_settings.enable_logging = false;
  ASSERT_TRUE(store->save_document(doc).has_value());
  EXPECT_EQ(j(file())["handAdded"], j(R"({"n":2})"));
  EXPECT_EQ(j(file())["ruleSettings"]["enableLogging"], j("false"));
  // Saved twice over the store's own copy, the file stays whole.
  for (const bool logging : {true, false}) {
    doc = store->load_document();
    doc.rule_settings.enable_logging = logging;
    ASSERT_TRUE(store->save_document(doc).has_value());
    EXPECT_EQ(j(file())["handAdded"], j(R"({"n":2})"));
    EXPECT_EQ(j(file())["ruleSettings"]["enableLogging"], j(logging ? "true" : "false"));
  }
}

// The sections are written in their order: one the file lacks takes its place
// beside its neighbours (a section the file has, and every other key, stays
// where it is).
TEST_F(ConfigStoreTest, MissingSectionsTakeTheirPlaceInTheSectionsOrder) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases{
      {"new document", "{}", kSections},
      {"forward rules removed by hand",
       R"({"proxyConfig":{"proxy_port":8800,"proxy_enabled":false,"enable_mitm":true,"max_sessions":1,)"
       R"("dns_config":{"custom_servers":[],"hosts":{},"enable_dot":false,"cache_ttl":60}},"bypassRules":{},)"
       R"("x":1,"ruleSettings":{"enableLogging":true}})",
       {"proxyConfig", "forwardRules", "bypassRules", "downstreamRules", "dnsConfigs", "rateLimits", "x",
        "ruleSettings"}},
      {"only a late section", R"({"a":1,"dnsConfigs":{},"b":2})",
       {"a", "proxyConfig", "forwardRules", "bypassRules", "downstreamRules", "dnsConfigs", "rateLimits",
        "ruleSettings", "b"}},
      {"a section out of order stays", R"({"ruleSettings":{},"proxyConfig":null})",
       {"ruleSettings", "proxyConfig", "forwardRules", "bypassRules", "downstreamRules", "dnsConfigs",
        "rateLimits"}},
      {"no section", R"({"a":1})", {"a", "proxyConfig", "forwardRules", "bypassRules", "downstreamRules",
                                    "dnsConfigs", "rateLimits", "ruleSettings"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::ScopedProcessRegistry registry;
    write_file(path(), c.content);
    make_store()->load_document();  // the built-in rule is written back with every section
    EXPECT_EQ(top_level_keys(), c.keys) << file();
  }
}

TEST_F(ConfigStoreTest, TheBuiltInRuleLeadsTheListAndIsWrittenBackOnlyWhenItChanged) {
  auto store = make_store();
  store->load_document();
  auto doc = j(file());
  auto builtin = doc["forwardRules"][0];
  auto user_rule = builtin;
  user_rule["id"] = "user-1";
  user_rule["name"] = "mine";
  auto impostor = builtin;
  impostor["name"] = "claims the built-in id";
  doc["forwardRules"] = utils::json::Value::array({user_rule, impostor});
  write_file(path(), doc.dump(2));

  const VantrelDatStore loaded = store->load_document();
  ASSERT_EQ(loaded.forward_rules.size(), 2u);
  EXPECT_EQ(loaded.forward_rules[0].id, rules::kBuiltinRuleId);
  EXPECT_EQ(loaded.forward_rules[1].id, "user-1");
  const auto rewritten = j(file())["forwardRules"];
  ASSERT_EQ(rewritten.size(), 2u);
  EXPECT_EQ(rewritten[0], builtin);

  // Already in order: the next loads leave the file alone, even when the
  // file is touched without a change.
  const ino_t before = inode();
  store->load_document();
  write_file(path(), file());
  store->load_document();
  EXPECT_EQ(inode(), before);
}

TEST_F(ConfigStoreTest, ProxySettingsDeriveAnEmptyDownstreamList) {
  auto store = make_store();
  PersistedConfig persisted;
  rules::bypass_mode::Whitelist whitelist;
  whitelist.value.push_back(rules::DomainPattern{rules::domain_pattern::Exact{{"x.test"}}});
  persisted.downstream_mode = whitelist;
  VantrelDatStore doc = store->load_document();
  doc.downstream_rules = {};
  ASSERT_TRUE(store->save_document(doc).has_value());
  ASSERT_TRUE(store->save_persisted(persisted).has_value());
  EXPECT_EQ(store->load_document().downstream_rules, downstream_rules_from_persisted(persisted));

  // A list of the user's own stays.
  doc = store->load_document();
  doc.downstream_rules.mode = rules::BypassListMode::Blacklist;
  ASSERT_TRUE(store->save_document(doc).has_value());
  persisted.proxy_port = 9100;
  ASSERT_TRUE(store->save_persisted(persisted).has_value());
  const VantrelDatStore after = store->load_document();
  EXPECT_EQ(after.downstream_rules.mode, rules::BypassListMode::Blacklist);
  EXPECT_EQ(after.proxy_config.proxy_port, 9100);
}

// Two callers load, each changes its own section, both save: neither change
// is lost, whatever the order.
TEST_F(ConfigStoreTest, OverlappingSavesKeepBothChanges) {
  auto store = make_store();
  VantrelDatStore first = store->load_document();
  VantrelDatStore second = store->load_document();
  first.rule_settings.enable_logging = false;
  second.rate_limits.response_speed = rules::SpeedLimitConfig{128, std::nullopt};
  ASSERT_TRUE(store->save_document(first).has_value());
  ASSERT_TRUE(store->save_document(second).has_value());
  const VantrelDatStore after = store->load_document();
  EXPECT_FALSE(after.rule_settings.enable_logging);
  ASSERT_TRUE(after.rate_limits.response_speed.has_value());

  // Saves from many threads at once: every one lands, the file is always whole.
  std::vector<std::thread> threads;
  for (std::uint32_t i = 1; i <= 8; ++i) {
    threads.emplace_back([&store, i] {
      PersistedConfig p;
      p.max_sessions = i;
      EXPECT_TRUE(store->save_persisted(p).has_value());
      VantrelDatStore doc = store->load_document();
      doc.rate_limits.request_speed = rules::SpeedLimitConfig{i, std::nullopt};
      EXPECT_TRUE(store->save_document(doc).has_value());
    });
  }
  for (auto& t : threads) t.join();
  const auto saved = j(file());
  EXPECT_EQ(saved.size(), 7u);
  EXPECT_GE(saved["proxyConfig"]["max_sessions"].get<int>(), 1);
  EXPECT_FALSE(store->load_document().rule_settings.enable_logging);
  // No temporary file is left beside the document.
  EXPECT_EQ(std::distance(fs::directory_iterator(path().parent_path()), fs::directory_iterator{}), 1);
}

// A save writes each section straight from its record into the file's text:
// the text is, byte for byte, the two-space form of the JSON each record
// writes, around the keys the store does not know, with texts that need
// escaping, non-ASCII text, text that is not UTF-8, numbers and empty lists.
TEST_F(ConfigStoreTest, ASavedFileIsThePrettyFormOfEachSectionsJson) {
  auto store = make_store();
  VantrelDatStore doc = store->load_document();
  auto edited = j(file());
  edited["handNote"] = j(R"({"a":[1,-2,3.5,{}],"b":"x\"y"})");
  write_file(path(), edited.dump(2));
  doc = store->load_document();
  auto rule = utils::json::from_value<rules::ForwardRuleConfig>(j(
      R"({"id":"odd","description":"","enabled":true,"match":{"domain":{"type":"regex","value":"^a\\.b\"c$"}},)"
      R"("actions":[{"type":"forward","subType":"content","content":"line\nnext\t\u0001","statusCode":201},)"
      R"({"type":"delay_response","id":"d","enabled":true,"delayMs":10}]})"));
  ASSERT_TRUE(rule.has_value()) << rule.error();
  rule->description = "规则 \xff\xfe end";
  doc.forward_rules.push_back(*rule);
  doc.bypass_rules.whitelist_groups.clear();
  doc.rate_limits.response_speed = rules::SpeedLimitConfig{128, std::nullopt};
  ASSERT_TRUE(store->save_document(doc).has_value());

  const VantrelDatStore saved = store->load_document();
  auto expected = j(file());
  const auto section_json = [](const auto& record) {
    std::string text;
    utils::json::append_json(text, record);
    return j(text);
  };
  expected["proxyConfig"] = section_json(saved.proxy_config);
  expected["forwardRules"] = section_json(saved.forward_rules);
  expected["bypassRules"] = section_json(saved.bypass_rules);
  expected["downstreamRules"] = section_json(saved.downstream_rules);
  expected["dnsConfigs"] = section_json(saved.dns_configs);
  expected["rateLimits"] = section_json(saved.rate_limits);
  expected["ruleSettings"] = section_json(saved.rule_settings);
  std::string pretty;
  utils::json::Writer w(pretty, 2);
  w.value(expected);
  EXPECT_EQ(file(), pretty);
  EXPECT_EQ(j(file())["forwardRules"].back()["description"], "规则 \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(top_level_keys().back(), "handNote");

  // A second save of the same content leaves the file as it is.
  const ino_t before = inode();
  ASSERT_TRUE(store->save_document(saved).has_value());
  EXPECT_EQ(inode(), before);
}

TEST_F(ConfigStoreTest, PasswordsAreStoredProtected) {
  auto store = make_store(std::make_shared<testing_support::FakeSecrets>());
  VantrelDatStore doc = store->load_document();
  doc.downstream_rules.proxy = proxy_with_password("secret");
  ASSERT_TRUE(store->save_document(doc).has_value());
  EXPECT_EQ(file().find("secret"), std::string::npos);
  EXPECT_EQ(j(file())["downstreamRules"]["proxy"]["auth"]["password"], "sealed:terces");
  EXPECT_EQ(store->load_document().downstream_rules.proxy->auth->password, "secret");
}

// The real protector seals each value under a fresh nonce; a password whose
// clear text did not change keeps its stored text, so saving an unchanged
// configuration leaves the document as it was, also across a restart.
TEST_F(ConfigStoreTest, AnUnchangedPasswordKeepsItsStoredText) {
  auto protector = platform::PasswordProtector::open(dir_.path() / "password.key");
  ASSERT_TRUE(protector) << protector.error();
  const auto secrets = std::make_shared<platform::PasswordSecrets>(std::move(*protector));
  auto store = make_store(secrets);
  VantrelDatStore doc = store->load_document();
  doc.downstream_rules.proxy = proxy_with_password("secret");
  ASSERT_TRUE(store->save_document(doc).has_value());
  const auto sealed = [&] { return j(file())["downstreamRules"]["proxy"]["auth"]["password"].get<std::string>(); };
  const std::string first = sealed();
  EXPECT_TRUE(first.starts_with("enc:v1:")) << first;
  const std::string text = file();
  const ino_t written = inode();

  // The same configuration again, and a change beside the password.
  ASSERT_TRUE(store->save_document(doc).has_value());
  ASSERT_TRUE(store->save_document(store->load_document()).has_value());
  EXPECT_EQ(file(), text);
  EXPECT_EQ(inode(), written);  // not even rewritten
  doc = store->load_document();
  doc.downstream_rules.proxy->port = 3129;
  ASSERT_TRUE(store->save_document(doc).has_value());
  EXPECT_EQ(sealed(), first);

  // Another store on the same file (the next start) keeps it too.
  {
    utils::ScopedProcessRegistry registry;
    auto next = make_store(secrets);
    VantrelDatStore again = next->load_document();
    EXPECT_EQ(again.downstream_rules.proxy->auth->password, "secret");
    again.rule_settings.enable_logging = false;
    ASSERT_TRUE(next->save_document(again).has_value());
    EXPECT_EQ(sealed(), first);
  }

  // A new clear text is sealed anew; one written in the clear by hand is
  // sealed at the next save.
  doc = store->load_document();
  doc.downstream_rules.proxy->auth->password = "other";
  ASSERT_TRUE(store->save_document(doc).has_value());
  EXPECT_NE(sealed(), first);
  EXPECT_TRUE(sealed().starts_with("enc:v1:"));
  auto edited = j(file());
  edited["downstreamRules"]["proxy"]["auth"]["password"] = "typed";
  write_file(path(), edited.dump(2));
  doc = store->load_document();
  EXPECT_EQ(doc.downstream_rules.proxy->auth->password, "typed");
  doc.rule_settings.enable_logging = true;
  ASSERT_TRUE(store->save_document(doc).has_value());
  EXPECT_TRUE(sealed().starts_with("enc:v1:")) << sealed();
  EXPECT_EQ(store->load_document().downstream_rules.proxy->auth->password, "typed");
}

TEST_F(ConfigStoreTest, LoadsAndSavesRewriteTheProcessWideSettings) {
  EXPECT_TRUE(get_global_rule_settings());
  EXPECT_EQ(get_global_rate_limits(), rules::RateLimitStoreConfig{});
  EXPECT_EQ(*get_global_dns_configs(), rules::DnsConfigs{});

  auto store = make_store();
  VantrelDatStore doc = store->load_document();
  doc.rule_settings.enable_logging = false;
  doc.rate_limits.request_speed = rules::SpeedLimitConfig{10, 20};
  doc.dns_configs.default_environment = "dev";
  ASSERT_TRUE(store->save_document(doc).has_value());
  EXPECT_FALSE(config_rule_logging_enabled());
  EXPECT_FALSE(rules::rule_logging_enabled());
  EXPECT_EQ(rate_limits_snapshot(), doc.rate_limits);
  EXPECT_EQ(dns_configs_snapshot()->default_environment, "dev");
}

TEST_F(ConfigStoreTest, AHandEditAppliesAtTheNextConnection) {
  utils::Runtime runtime(utils::RuntimeOptions{1, 1});
  auto store = make_store();
  store->load_document();
  set_global_config_store(store);
  set_global_config_store(make_store());  // the first one stays
  EXPECT_EQ(global_config_store(), store);

  EXPECT_FALSE(utils::block_on(runtime, store->reload_if_changed()));
  auto doc = j(file());
  doc["dnsConfigs"]["defaultEnvironment"] = "staging";
  doc["ruleSettings"]["enableLogging"] = false;
  write_file(path(), doc.dump(2));
  EXPECT_TRUE(store->changed_on_disk());
  const DnsConfigsSnapshot snapshot = utils::block_on(runtime, refresh_dns_configs());
  EXPECT_EQ(snapshot->default_environment, "staging");
  EXPECT_FALSE(get_global_rule_settings());
  EXPECT_FALSE(store->changed_on_disk());
  EXPECT_EQ(utils::block_on(runtime, store->load_snapshot())->dns_configs.default_environment, "staging");
}

TEST_F(ConfigStoreTest, AHandEditThatDoesNotParseLeavesTheRunningSettingsAsTheyWere) {
  utils::Runtime runtime(utils::RuntimeOptions{1, 1});
  auto store = make_store();
  int published = 0;
  store->set_document_listener([&](const VantrelDatStore&) { ++published; });
  VantrelDatStore doc = store->load_document();
  doc.rule_settings.enable_logging = false;
  doc.rate_limits.request_speed = rules::SpeedLimitConfig{10, 20};
  doc.dns_configs.default_environment = "dev";
  doc.forward_rules.push_back(doc.forward_rules.front());
  doc.forward_rules.back().id = "user-rule";
  ASSERT_TRUE(store->save_document(doc).has_value());
  const int before = published;
  const std::string good = file();

  // One stray character.
  write_file(path(), "x" + good);
  EXPECT_FALSE(utils::block_on(runtime, store->reload_if_changed()));
  const auto snapshot = utils::block_on(runtime, store->load_snapshot());
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_TRUE(snapshot.error().to_string().starts_with("Failed to load configuration: Failed to parse config file "))
      << snapshot.error().to_string();
  EXPECT_FALSE(utils::block_on(runtime, store->load_persisted_config()).has_value());
  EXPECT_EQ(published, before) << "nothing that runs got defaults";
  EXPECT_FALSE(get_global_rule_settings());
  EXPECT_EQ(rate_limits_snapshot(), doc.rate_limits);
  EXPECT_EQ(dns_configs_snapshot()->default_environment, "dev");
  // The last document that read stands for the file meanwhile; no save gets through.
  EXPECT_EQ(store->load_document().forward_rules.back().id, "user-rule");
  const auto edited = store->edit_document([](VantrelDatStore& d) -> utils::Result<void> {
    d.rule_settings.enable_logging = true;
    return {};
  });
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error().step, EditStep::Load);
  EXPECT_EQ(file(), "x" + good);
  EXPECT_FALSE(store->changed_on_disk()) << "an unchanged broken file is not read again";

  // Mending the file brings the edit in.
  auto mended = j(good);
  mended["dnsConfigs"]["defaultEnvironment"] = "staging";
  write_file(path(), mended.dump(2));
  EXPECT_TRUE(utils::block_on(runtime, store->reload_if_changed()));
  EXPECT_EQ(dns_configs_snapshot()->default_environment, "staging");
  EXPECT_EQ(published, before + 1);
  ASSERT_TRUE(utils::block_on(runtime, store->load_snapshot()).has_value());
}

TEST_F(ConfigStoreTest, TheHandleOperationsRoundTrip) {
  utils::Runtime runtime(utils::RuntimeOptions{2, 1});
  std::shared_ptr<ConfigPersistence> store = make_store();
  EXPECT_EQ(store->store_path(), path());
  PersistedConfig persisted;
  persisted.proxy_port = 8844;
  ASSERT_TRUE(utils::block_on(runtime, store->save_persisted_config(persisted)).has_value());
  auto loaded = utils::block_on(runtime, store->load_persisted_config());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->proxy_port, 8844);

  auto doc = utils::block_on(runtime, store->load_snapshot());
  ASSERT_TRUE(doc.has_value());
  doc->bypass_rules.mode = rules::BypassListMode::Blacklist;
  ASSERT_TRUE(utils::block_on(runtime, store->save_snapshot(std::move(*doc))).has_value());
  EXPECT_EQ(j(file())["bypassRules"]["mode"], "Blacklist");
  EXPECT_EQ(j(file())["proxyConfig"]["proxy_port"], 8844);
}

TEST_F(ConfigStoreTest, DamagedSlotsNeverStopTheProxy) {
  auto store = make_store();
  VantrelDatStore doc = store->load_document();
  doc.rate_limits.request_speed = rules::SpeedLimitConfig{10, std::nullopt};
  ASSERT_TRUE(store->save_document(doc).has_value());

  testing_support::LogCapture capture;
  mark_runtime_slot_damaged(RuntimeSlot::RateLimits);
  doc = store->load_document();
  doc.rate_limits.request_speed = rules::SpeedLimitConfig{99, std::nullopt};
  ASSERT_TRUE(store->save_document(doc).has_value());
  EXPECT_EQ(capture.count_containing("Failed to update global rate limits (lock poisoned)"), 1u);
  EXPECT_EQ(get_global_rate_limits(), rules::RateLimitStoreConfig{});

  mark_runtime_slot_damaged(RuntimeSlot::DnsConfigs);
  capture.clear();
  rules::DnsConfigs custom;
  custom.default_environment = "x";
  set_global_dns_configs(custom);
  EXPECT_EQ(*get_global_dns_configs(), rules::DnsConfigs{});
  EXPECT_EQ(capture.count_containing("Failed to update global DNS configs (lock poisoned)"), 1u);
  EXPECT_EQ(capture.count_containing("DNS config lock poisoned"), 1u);

  mark_runtime_slot_damaged(RuntimeSlot::RuleSettings);
  doc.rule_settings.enable_logging = false;
  apply_document_to_globals(doc);
  EXPECT_TRUE(get_global_rule_settings());
  EXPECT_EQ(capture.count_containing("Failed to update global rule settings (lock poisoned)"), 1u);
}

TEST_F(ConfigStoreTest, InitFailsWhenTheFolderCannotBeMade) {
  write_file(dir_.path() / "blocker", "x");
  auto store = init_config_store(dir_.path() / "blocker" / "vantrel.dat");
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().to_string().starts_with(
      "Failed to load configuration: Failed to create config directory " + (dir_.path() / "blocker").string()))
      << store.error().to_string();
}

}  // namespace
}  // namespace vantrel::core
