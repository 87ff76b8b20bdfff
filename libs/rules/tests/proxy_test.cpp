#include "rules/proxy.hpp"

#include <gtest/gtest.h>

#include "rules/forward_config.hpp"
#include "rules/speed_limits.hpp"
#include "support/json_helpers.hpp"
#include "support/log_capture.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::rules {
namespace {

namespace json = utils::json;

DownstreamConfig config(std::string host, std::uint16_t port, std::optional<ProxyAuth> auth = std::nullopt) {
  DownstreamConfig c;
  c.host = std::move(host);
  c.port = port;
  c.auth = std::move(auth);
  return c;
}

TEST(DownstreamConfigTest, ValidationMessagesInOrder) {
  struct Case {
    DownstreamConfig config;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {config("", 0), "Invalid configuration: Downstream proxy host cannot be empty"},
      {config("   ", 8080), nullptr},
      {config("10.0.0.1", 0), "Invalid configuration: Downstream proxy port cannot be 0"},
      {config("localhost", 0), "Invalid configuration: Downstream proxy port cannot be 0"},
      {config("10.0.0.1", 1, ProxyAuth{"", ""}), "Invalid configuration: Proxy username cannot be empty"},
      {config("10.0.0.1", 1, ProxyAuth{"u", ""}), "Invalid configuration: Proxy password cannot be empty"},
      {config("10.0.0.1", 1, ProxyAuth{"a\tb", "p"}),
       "Invalid configuration: Proxy username contains invalid control characters"},
      {config("10.0.0.1", 1, ProxyAuth{"a\u0085b", "p"}),
       "Invalid configuration: Proxy username contains invalid control characters"},
      {config("10.0.0.1", 1, ProxyAuth{"u", "p\tw"}),
       "Invalid configuration: Proxy password contains invalid control characters"},
      {config("10.0.0.1", 1, ProxyAuth{"u", std::string("p\0w", 3)}),
       "Invalid configuration: Proxy password contains invalid control characters"},
      {config("10.0.0.1", 1, ProxyAuth{"u", "p\x7f"}),
       "Invalid configuration: Proxy password contains invalid control characters"},
      {config("10.0.0.1", 1, ProxyAuth{"u", "p\u009f"}),
       "Invalid configuration: Proxy password contains invalid control characters"},
      {config("10.0.0.1", 1, ProxyAuth{"José 用户", "pass\u00a0word é"}), nullptr},
      {config("10.0.0.1", 1, ProxyAuth{"u", "p\u00a0"}), nullptr},
  };
  for (const auto& c : cases) {
    auto r = c.config.validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.config.host << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().kind(), utils::ProxyError::Kind::InvalidConfig);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(DownstreamConfigTest, LocalhostWarnsOnlyForExactTexts) {
  testing_support::LogCapture logs("debug");
  const std::string warning = "Downstream proxy points to localhost:8080. Ensure this doesn't create a circular chain";
  for (const char* host : {"localhost", "127.0.0.1", "0.0.0.0", "::1"}) {
    logs.clear();
    ASSERT_TRUE(config(host, 8080).validate());
    EXPECT_EQ(logs.count_containing(warning), 1u) << host;
    EXPECT_TRUE(logs.contains("WARNING vantrel_rules::proxy: ")) << logs.joined();
  }
  for (const char* host : {"LOCALHOST", "127.0.0.2", "[::1]"}) {
    logs.clear();
    ASSERT_TRUE(config(host, 8080).validate());
    EXPECT_EQ(logs.lines().size(), 0u) << host << ": " << logs.joined();
  }
  // A port 0 fails before the warning is considered.
  logs.clear();
  EXPECT_FALSE(config("localhost", 0).validate());
  EXPECT_FALSE(logs.contains("points to localhost"));
}

TEST(DownstreamConfigTest, JsonFormWithSnakeCaseKeysAndDefaults) {
  DownstreamConfig c = config("10.0.0.1", 7890, ProxyAuth{"u", "p"});
  c.proxy_type = ProxyType::Socks5;
  c.enabled = true;
  const std::string text = json::to_json(c);
  EXPECT_EQ(text,
            R"({"proxy_type":"Socks5","host":"10.0.0.1","port":7890,"auth":{"username":"u","password":"p"},)"
            R"("tls_insecure":false,"force_downstream_dns":false,"enabled":true})");
  auto back = json::from_value<DownstreamConfig>(json::parse(text).value());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);

  auto minimal =
      json::from_value<DownstreamConfig>(json::parse(R"({"proxy_type":"Https","host":"h","port":1,"tls_insecure":true})").value());
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->proxy_type, ProxyType::Https);
  EXPECT_FALSE(minimal->auth);
  EXPECT_FALSE(minimal->enabled);
  EXPECT_FALSE(minimal->force_downstream_dns);

  auto missing = json::from_value<DownstreamConfig>(json::parse(R"({"proxy_type":"Http","host":"h","port":1})").value());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `tls_insecure`");
  auto bad_type =
      json::from_value<DownstreamConfig>(json::parse(R"({"proxy_type":"http","host":"h","port":1,"tls_insecure":true})").value());
  EXPECT_FALSE(bad_type);
  auto big_port = json::from_value<DownstreamConfig>(
      json::parse(R"({"proxy_type":"Http","host":"h","port":65536,"tls_insecure":true})").value());
  EXPECT_FALSE(big_port);
}

TEST(DownstreamConfigTest, DebugFormMasksThePassword) {
  DownstreamConfig c = config("10.0.0.1", 3128, ProxyAuth{"alice", "s3cr\"et"});
  const std::string text = debug_string(c);
  EXPECT_EQ(text,
            R"(DownstreamConfig { proxy_type: Http, host: "10.0.0.1", port: 3128, auth: Some(ProxyAuth { username: "alice", )"
            R"(password: "***" }), tls_insecure: false, force_downstream_dns: false, enabled: false })");
  EXPECT_EQ(text.find("s3cr"), std::string::npos);
  EXPECT_NE(debug_string(config("h", 1)).find("auth: None"), std::string::npos);
}

std::vector<DomainPattern> patterns(std::initializer_list<const char*> texts) {
  std::vector<DomainPattern> out;
  for (const char* t : texts) out.push_back(*DomainPattern::parse(t));
  return out;
}

TEST(DownstreamRuleStoreTest, ModeConversionsKeepTheOtherListAndTheProxy) {
  DownstreamRuleStore store;
  store.mode = BypassListMode::Blacklist;
  store.whitelist = patterns({"w.test"});
  store.blacklist = patterns({"a.test", "*.b.test", "c.test"});
  store.proxy = config("10.0.0.1", 3128);

  EXPECT_EQ(downstream_mode_from_store(store), (BypassMode{BypassMode::Blacklist{{store.blacklist}}}));
  store.mode = BypassListMode::Whitelist;
  EXPECT_EQ(downstream_mode_from_store(store), (BypassMode{BypassMode::Whitelist{{store.whitelist}}}));
  store.mode = BypassListMode::Disabled;
  EXPECT_EQ(downstream_mode_from_store(store), BypassMode{BypassMode::Disabled{}});

  struct Case {
    BypassMode mode;
    BypassListMode expected_mode;
    std::vector<DomainPattern> whitelist;
    std::vector<DomainPattern> blacklist;
  };
  const auto w = patterns({"w.test"});
  const auto b = patterns({"a.test", "*.b.test", "c.test"});
  const auto one = patterns({"*.one.test"});
  const Case cases[] = {
      {BypassMode::Whitelist{{one}}, BypassListMode::Whitelist, one, b},
      {BypassMode::Blacklist{{one}}, BypassListMode::Blacklist, w, one},
      {BypassMode::Disabled{}, BypassListMode::Disabled, w, b},
  };
  for (const auto& c : cases) {
    DownstreamRuleStore s = store;
    s.mode = BypassListMode::Blacklist;
    downstream_store_from_mode(s, c.mode);
    EXPECT_EQ(s.mode, c.expected_mode);
    EXPECT_EQ(s.whitelist, c.whitelist);
    EXPECT_EQ(s.blacklist, c.blacklist);
    EXPECT_EQ(s.proxy, store.proxy);
  }
}

TEST(DownstreamRuleStoreTest, WhichHostsTheDownstreamProxyCarries) {
  struct Case {
    BypassListMode mode;
    const char* host;
    bool via_proxy;
  };
  const Case cases[] = {
      {BypassListMode::Disabled, "a.test", true},
      {BypassListMode::Disabled, "other.test", true},
      {BypassListMode::Whitelist, "x.a.test:443", true},
      {BypassListMode::Whitelist, "other.test", false},
      {BypassListMode::Blacklist, "x.b.test", false},
      {BypassListMode::Blacklist, "x.a.test", true},
  };
  for (const auto& c : cases) {
    DownstreamRuleStore store;
    store.mode = c.mode;
    store.whitelist = patterns({"*.a.test"});
    store.blacklist = patterns({"*.b.test"});
    const BypassState state(downstream_mode_from_store(store));
    EXPECT_EQ(should_intercept_host(state, c.host), c.via_proxy) << bypass_mode_name(state) << " " << c.host;
  }
  // An empty whitelist sends nothing through the proxy.
  DownstreamRuleStore empty_white;
  empty_white.mode = BypassListMode::Whitelist;
  EXPECT_FALSE(should_intercept_host(BypassState(downstream_mode_from_store(empty_white)), "a.test"));
}

TEST(DownstreamRuleStoreTest, JsonForm) {
  DownstreamRuleStore store;
  EXPECT_EQ(json::to_json(store), R"({"mode":"Disabled","whitelist":[],"blacklist":[],"proxy":null})");
  EXPECT_EQ(testing_support::read<DownstreamRuleStore>("{}"), store);

  store.mode = BypassListMode::Whitelist;
  store.whitelist = {DomainPattern::exact("a.test"), DomainPattern::wildcard("*.b.test")};
  store.blacklist = {DomainPattern::wildcard_suffix("*.shop.*")};
  store.proxy = config("10.0.0.1", 1080);
  store.proxy->proxy_type = ProxyType::Socks5;
  const std::string text = json::to_json(store);
  EXPECT_EQ(text, R"({"mode":"Whitelist","whitelist":[{"Exact":"a.test"},{"Wildcard":"*.b.test"}],)"
                  R"("blacklist":[{"WildcardSuffix":"*.shop.*"}],"proxy":{"proxy_type":"Socks5","host":"10.0.0.1",)"
                  R"("port":1080,"auth":null,"tls_insecure":false,"force_downstream_dns":false,"enabled":false}})");
  EXPECT_EQ(testing_support::read<DownstreamRuleStore>(text), store);
}

using testing_support::FakeSecrets;

template <class T>
std::string stored_text(const T& value, const json::SecretProtector* secrets) {
  std::string out;
  json::Writer w(out);
  w.set_secrets(secrets);
  json::write(w, value);
  return out;
}

TEST(ProxyAuthTest, OnlyTheStoredDocumentProtectsThePassword) {
  const FakeSecrets secrets;
  DownstreamRuleStore store;
  store.proxy = config("10.0.0.1", 1080, ProxyAuth{"alice", "s3cret"});
  const std::string stored = stored_text(store, &secrets);
  EXPECT_NE(stored.find(R"("auth":{"username":"alice","password":"sealed:terc3s"})"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  // Read back with the protector: the plain password in memory.
  auto back = json::from_value<DownstreamRuleStore>(json::parse(stored).value(), &secrets);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, store);
  // Commands and the compact text the store compares carry the password as held.
  EXPECT_EQ(json::to_json(*store.proxy->auth), R"({"username":"alice","password":"s3cret"})");
  EXPECT_EQ(testing_support::read<ProxyAuth>(R"({"username":"a","password":"sealed:x"})").password, "sealed:x");
  // A password written by hand in the clear reads as that text, and is
  // protected at the next save.
  auto hand = json::from_value<ProxyAuth>(json::parse(R"(["a","plain"])").value(), &secrets);
  ASSERT_TRUE(hand);
  EXPECT_EQ(hand->password, "plain");
  EXPECT_EQ(stored_text(*hand, &secrets), R"({"username":"a","password":"sealed:nialp"})");

  // The upstream-proxy action's credentials are the same record.
  const auto action = json::from_value<RuleActionConfig>(
      json::parse(R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h","port":1,)"
                  R"("auth":{"username":"u","password":"sealed:cba"}})")
          .value(),
      &secrets);
  ASSERT_TRUE(action) << action.error();
  const auto& upstream = std::get<RuleActionConfig::SelectUpstreamProxy>(*action);
  EXPECT_EQ(upstream.auth->password, "abc");
  EXPECT_NE(stored_text(*action, &secrets).find(R"("password":"sealed:cba")"), std::string::npos);
  EXPECT_NE(json::to_json(*action).find(R"("password":"abc")"), std::string::npos);
}

TEST(SpeedLimitRecordsTest, CamelCaseKeys) {
  RateLimitStoreConfig store{SpeedLimitConfig{100, 200}, std::nullopt};
  const std::string text = json::to_json(store);
  EXPECT_EQ(text, R"({"requestSpeed":{"max":100,"burst":200},"responseSpeed":null})");
  auto empty = json::from_value<RateLimitStoreConfig>(json::parse("{}").value());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, RateLimitStoreConfig{});
  auto no_max = json::from_value<SpeedLimitConfig>(json::parse(R"({"burst":3})").value());
  ASSERT_FALSE(no_max);
  EXPECT_EQ(no_max.error(), "missing field `max`");
}

}  // namespace
}  // namespace vantrel::rules
