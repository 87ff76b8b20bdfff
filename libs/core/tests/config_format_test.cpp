#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/config.hpp"
#include "support/json_helpers.hpp"

namespace vantrel::core {
namespace {

namespace json = utils::json;
using rules::BypassMode;
using rules::DomainPattern;
using std::chrono::seconds;
using testing_support::expect_golden;
using testing_support::expect_round_trip;
using testing_support::j;
using testing_support::read;
using testing_support::read_error;

constexpr std::string_view kDns = R"({"custom_servers":[],"hosts":{},"enable_dot":false,"cache_ttl":60})";

// The smallest command-form object that reads.
std::string minimal_proxy_config() {
  return R"({"port":8800,"enable_mitm":true,"bypass_list":"Disabled","dns_config":)" + std::string(kDns) +
         R"(,"enabled":false,"max_sessions":10000,"connection_timeout":30})";
}

// The smallest stored section that reads.
std::string minimal_persisted() {
  return R"({"proxy_port":8800,"proxy_enabled":false,"enable_mitm":true,"dns_config":)" + std::string(kDns) +
         R"(,"max_sessions":10000})";
}

// `base` with some keys replaced (value text) or removed (nullptr).
struct Edit {
  std::vector<std::string> path;  // the key, inside nested objects
  const char* value;
};

json::Value edited(const std::string& base, const std::vector<Edit>& edits) {
  json::Value v = j(base);
  for (const auto& e : edits) {
    json::Value* target = &v;
    for (std::size_t i = 0; i + 1 < e.path.size(); ++i) target = &(*target)[e.path[i]];
    if (e.value == nullptr) {
      target->erase(e.path.back());
    } else {
      (*target)[e.path.back()] = j(e.value);
    }
  }
  return v;
}

template <class T>
std::string error_of(const json::Value& v) {
  auto r = json::from_value<T>(v);
  return r ? std::string("<ok>") : r.error();
}

ProxyConfig full_proxy_config() {
  ProxyConfig c;
  c.host = "127.0.0.1";
  c.port = 9090;
  c.enable_mitm = false;
  c.bypass_list = BypassMode::Whitelist{{{DomainPattern::exact("a.test"), DomainPattern::wildcard("*.local")}}};
  c.downstream_list = BypassMode::Blacklist{{{DomainPattern::wildcard_suffix("*.corp.*")}}};
  rules::DownstreamConfig proxy;
  proxy.proxy_type = rules::ProxyType::Socks5;
  proxy.host = "10.0.0.5";
  proxy.port = 1080;
  proxy.auth = rules::ProxyAuth{"u", "p w\"x"};
  proxy.tls_insecure = true;
  proxy.force_downstream_dns = true;
  proxy.enabled = true;
  c.downstream_proxy = proxy;
  c.dns_config.custom_servers = {"1.1.1.1", "[::1]:53"};
  c.dns_config.hosts = {{"a.test", "10.0.0.1"}, {"b.test", "::1"}};
  c.dns_config.enable_dot = true;
  c.dns_config.cache_ttl = seconds(120);
  c.enabled = true;
  c.max_sessions = std::numeric_limits<std::uint64_t>::max();
  c.connection_timeout = seconds(45);
  c.request_body_threshold_bytes = 1;
  c.response_body_threshold_bytes = 2;
  c.capture_full_body_enabled = true;
  c.body_size_limit = 0;
  return c;
}

TEST(ProxyConfigFormatTest, GoldenForms) {
  // Every key written, in order; the password as the program holds it.
  expect_golden(full_proxy_config(),
                R"({"host":"127.0.0.1","port":9090,"enable_mitm":false,)"
                R"("bypass_list":{"Whitelist":[{"Exact":"a.test"},{"Wildcard":"*.local"}]},)"
                R"("downstream_list":{"Blacklist":[{"WildcardSuffix":"*.corp.*"}]},)"
                R"("downstream_proxy":{"proxy_type":"Socks5","host":"10.0.0.5","port":1080,)"
                R"("auth":{"username":"u","password":"p w\"x"},"tls_insecure":true,"force_downstream_dns":true,)"
                R"("enabled":true},)"
                R"("dns_config":{"custom_servers":["1.1.1.1","[::1]:53"],"hosts":{"a.test":"10.0.0.1","b.test":"::1"},)"
                R"("enable_dot":true,"cache_ttl":120},"enabled":true,"max_sessions":18446744073709551615,)"
                R"("connection_timeout":45,"request_body_threshold_bytes":1,"response_body_threshold_bytes":2,)"
                R"("capture_full_body_enabled":true,"body_size_limit":0})");

  expect_golden(ProxyConfig{},
                R"({"host":"0.0.0.0","port":8800,"enable_mitm":true,"bypass_list":"Disabled","downstream_list":"Disabled",)"
                R"("downstream_proxy":{"proxy_type":"Http","host":"127.0.0.1","port":7890,"auth":null,)"
                R"("tls_insecure":false,"force_downstream_dns":false,"enabled":false},)"
                R"("dns_config":{"custom_servers":[],"hosts":{},"enable_dot":false,"cache_ttl":60},"enabled":false,)"
                R"("max_sessions":10000,"connection_timeout":30,"request_body_threshold_bytes":10485760,)"
                R"("response_body_threshold_bytes":10485760,"capture_full_body_enabled":false,"body_size_limit":10485760})");

  expect_golden(full_proxy_config().dns_config,
                R"({"custom_servers":["1.1.1.1","[::1]:53"],"hosts":{"a.test":"10.0.0.1","b.test":"::1"},)"
                R"("enable_dot":true,"cache_ttl":120})");
}

TEST(ProxyConfigFormatTest, KeyDefaultsAndRoundTrips) {
  // Absent keys take the key defaults, not the record's own: no downstream
  // proxy and a size limit of 0.
  const std::string written =
      R"({"host":"0.0.0.0","port":8800,"enable_mitm":true,"bypass_list":"Disabled","downstream_list":"Disabled",)"
      R"("downstream_proxy":null,"dns_config":{"custom_servers":[],"hosts":{},"enable_dot":false,"cache_ttl":60},)"
      R"("enabled":false,"max_sessions":10000,"connection_timeout":30,"request_body_threshold_bytes":10485760,)"
      R"("response_body_threshold_bytes":10485760,"capture_full_body_enabled":false,"body_size_limit":0})";
  expect_round_trip<ProxyConfig>(minimal_proxy_config(), written);
  const auto minimal = read<ProxyConfig>(minimal_proxy_config());
  EXPECT_FALSE(minimal.downstream_proxy);
  EXPECT_EQ(minimal.body_size_limit, 0u);

  // downstream_proxy null is none, like an absent key.
  EXPECT_EQ(read<ProxyConfig>(json::to_json(edited(minimal_proxy_config(), {{{"downstream_proxy"}, "null"}}))), minimal);

  // The array form: ten values are complete; the rest take their key defaults.
  expect_round_trip<ProxyConfig>(
      R"(["0.0.0.0",8800,true,"Disabled","Disabled",null,)" + std::string(kDns) + R"(,false,10000,30])", written);

  // Durations come back in whole seconds; an empty host is kept.
  const auto timed = read<ProxyConfig>(json::to_json(edited(
      minimal_proxy_config(), {{{"connection_timeout"}, "45"}, {{"dns_config", "cache_ttl"}, "7"}, {{"host"}, R"("")"}})));
  EXPECT_EQ(timed.connection_timeout, seconds(45));
  EXPECT_EQ(timed.dns_config.cache_ttl, seconds(7));
  EXPECT_EQ(timed.host, "");
  const auto text = json::to_json(timed);
  EXPECT_NE(text.find(R"("connection_timeout":45,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("cache_ttl":7})"), std::string::npos) << text;

  // The later of two equal host names wins.
  const auto dns = read<DnsResolverConfig>(
      R"({"custom_servers":["b","a"],"hosts":{"h":"1.1.1.1","g":"3.3.3.3","h":"2.2.2.2"},"enable_dot":true,"cache_ttl":1})");
  EXPECT_EQ(dns.custom_servers, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(dns.hosts, (std::map<std::string, std::string>{{"g", "3.3.3.3"}, {"h", "2.2.2.2"}}));
}

TEST(ProxyConfigFormatTest, ReaderErrors) {
  const std::string base = minimal_proxy_config();
  struct Case {
    std::vector<Edit> edits;
    std::string expected;
  };
  const Case cases[] = {
      {{{{"port"}, nullptr}}, "missing field `port`"},
      {{{{"enable_mitm"}, nullptr}}, "missing field `enable_mitm`"},
      {{{{"bypass_list"}, nullptr}}, "missing field `bypass_list`"},
      {{{{"dns_config"}, nullptr}}, "missing field `dns_config`"},
      {{{{"enabled"}, nullptr}}, "missing field `enabled`"},
      {{{{"max_sessions"}, nullptr}}, "missing field `max_sessions`"},
      {{{{"connection_timeout"}, nullptr}}, "missing field `connection_timeout`"},
      {{{{"max_sessions"}, nullptr}, {{"enable_mitm"}, nullptr}}, "missing field `enable_mitm`"},
      // A camelCase key is an unknown key.
      {{{{"enable_mitm"}, nullptr}, {{"enableMitm"}, "true"}}, "missing field `enable_mitm`"},
      {{{{"connectionTimeout"}, "\"x\""}}, "<ok>"},
      // A bad value is reported before a missing key.
      {{{{"port"}, "\"x\""}, {{"enabled"}, nullptr}}, "invalid type: string \"x\", expected u16"},
      {{{{"host"}, "null"}}, "invalid type: null, expected a string"},
      {{{{"host"}, "1"}}, "invalid type: integer `1`, expected a string"},
      {{{{"port"}, "65535"}}, "<ok>"},
      {{{{"port"}, "65536"}}, "invalid value: integer `65536`, expected u16"},
      {{{{"port"}, "-1"}}, "invalid value: integer `-1`, expected u16"},
      {{{{"port"}, "80.5"}}, "invalid type: floating point `80.5`, expected u16"},
      {{{{"enable_mitm"}, "\"true\""}}, "invalid type: string \"true\", expected a boolean"},
      {{{{"enabled"}, "null"}}, "invalid type: null, expected a boolean"},
      {{{{"capture_full_body_enabled"}, "null"}}, "invalid type: null, expected a boolean"},
      {{{{"max_sessions"}, "0"}, {{"connection_timeout"}, "0"}}, "<ok>"},
      {{{{"max_sessions"}, "18446744073709551615"}}, "<ok>"},
      {{{{"max_sessions"}, "-1"}}, "invalid value: integer `-1`, expected usize"},
      {{{{"max_sessions"}, "null"}}, "invalid type: null, expected usize"},
      {{{{"request_body_threshold_bytes"}, "null"}}, "invalid type: null, expected usize"},
      {{{{"response_body_threshold_bytes"}, "1.5"}}, "invalid type: floating point `1.5`, expected usize"},
      {{{{"body_size_limit"}, "\"1\""}}, "invalid type: string \"1\", expected usize"},
      {{{{"connection_timeout"}, "30.5"}}, "invalid type: floating point `30.5`, expected u64"},
      {{{{"connection_timeout"}, "-1"}}, "invalid value: integer `-1`, expected u64"},
      {{{{"connection_timeout"}, "3e1"}}, "invalid type: floating point `30.0`, expected u64"},
      // Bypass modes.
      {{{{"bypass_list"}, "\"Whitelist\""}}, "invalid type: unit variant, expected newtype variant"},
      {{{{"bypass_list"}, "\"disabled\""}}, "unknown variant `disabled`, expected one of `Disabled`, `Whitelist`, `Blacklist`"},
      {{{{"bypass_list"}, R"({"Disabled":null})"}}, "<ok>"},
      {{{{"bypass_list"}, R"({"Whitelist":[]})"}}, "<ok>"},
      {{{{"bypass_list"}, R"({"Whitelist":[],"Blacklist":[]})"}}, "invalid value: map, expected map with a single key"},
      {{{{"bypass_list"}, R"({})"}}, "invalid value: map, expected map with a single key"},
      {{{{"bypass_list"}, "null"}}, "invalid type: null, expected string or map"},
      {{{{"bypass_list"}, "[]"}}, "invalid type: sequence, expected string or map"},
      {{{{"bypass_list"}, R"({"Disabled":1})"}}, "invalid type: integer `1`, expected unit"},
      {{{{"bypass_list"}, R"({"Blacklist":"a"})"}}, "invalid type: string \"a\", expected a sequence"},
      {{{{"downstream_list"}, "null"}}, "invalid type: null, expected string or map"},
      {{{{"downstream_proxy"}, "{}"}}, "missing field `proxy_type`"},
      // The resolver record.
      {{{{"dns_config", "cache_ttl"}, nullptr}}, "missing field `cache_ttl`"},
      {{{{"dns_config", "custom_servers"}, nullptr}, {{"dns_config", "enable_dot"}, nullptr}},
       "missing field `custom_servers`"},
      {{{{"dns_config", "custom_servers"}, "null"}}, "invalid type: null, expected a sequence"},
      {{{{"dns_config", "custom_servers"}, "[1]"}}, "invalid type: integer `1`, expected a string"},
      {{{{"dns_config", "hosts"}, R"({"h":1})"}}, "invalid type: integer `1`, expected a string"},
      {{{{"dns_config", "hosts"}, "[]"}}, "invalid type: sequence, expected a map"},
      {{{{"dns_config", "enable_dot"}, "0"}}, "invalid type: integer `0`, expected a boolean"},
      {{{{"dns_config", "cache_ttl"}, "60.5"}}, "invalid type: floating point `60.5`, expected u64"},
      {{{{"dns_config"}, "\"x\""}}, "invalid type: string \"x\", expected struct DnsResolverConfig"},
      {{{{"dns_config"}, R"([[],{},false])"}}, "invalid length 3, expected struct DnsResolverConfig with 4 elements"},
      {{{{"dns_config"}, R"([[],{},false,60])"}}, "<ok>"},
  };
  for (const auto& c : cases) {
    const auto v = edited(base, c.edits);
    EXPECT_EQ(error_of<ProxyConfig>(v), c.expected) << json::to_json(v);
  }

  // Whole values and the array form's lengths.
  const std::string dns(kDns);
  const std::string ten = R"("0.0.0.0",8800,true,"Disabled","Disabled",null,)" + dns + R"(,false,10000,30)";
  struct Whole {
    std::string text;
    std::string expected;
  };
  const Whole wholes[] = {
      {"{}", "missing field `port`"},
      {"null", "invalid type: null, expected struct ProxyConfig"},
      {"\"x\"", "invalid type: string \"x\", expected struct ProxyConfig"},
      {"[]", "invalid length 1, expected struct ProxyConfig with 14 elements"},
      {R"(["h"])", "invalid length 1, expected struct ProxyConfig with 14 elements"},
      {R"(["h",1])", "invalid length 2, expected struct ProxyConfig with 14 elements"},
      {R"(["h",1,true,"Disabled"])", "invalid length 5, expected struct ProxyConfig with 14 elements"},
      {R"(["h",1,true,"Disabled","Disabled",null,)" + dns + R"(,false,1])",
       "invalid length 9, expected struct ProxyConfig with 14 elements"},
      {"[" + ten + "]", "<ok>"},
      {"[" + ten + ",1,2,true,0]", "<ok>"},
      {"[" + ten + ",1,2,true,0,0]", "invalid length 15, expected fewer elements in array"},
      // In the array form the downstream proxy's place must be filled.
      {R"(["h",1,true,"Disabled","Disabled"])", "invalid length 5, expected struct ProxyConfig with 14 elements"},
  };
  for (const auto& w : wholes) EXPECT_EQ(read_error<ProxyConfig>(w.text), w.expected) << w.text;
}

TEST(PersistedConfigFormatTest, WrittenWithTenKeys) {
  auto config = full_proxy_config();
  config.request_body_threshold_bytes = 1000;
  config.body_size_limit = 5000;
  const auto stored = PersistedConfig::from_proxy_config(config);
  expect_golden(stored,
                R"({"proxy_host":"127.0.0.1","proxy_port":9090,"proxy_enabled":true,"enable_mitm":false,)"
                R"("request_body_threshold_bytes":1000,"response_body_threshold_bytes":2,)"
                R"("capture_full_body_enabled":true,"body_size_limit":1000,)"
                R"("dns_config":{"custom_servers":["1.1.1.1","[::1]:53"],"hosts":{"a.test":"10.0.0.1","b.test":"::1"},)"
                R"("enable_dot":true,"cache_ttl":120},"max_sessions":18446744073709551615})");

  // The older downstream keys are never written, whatever they hold.
  EXPECT_EQ(json::to_json(PersistedConfig{}),
            R"({"proxy_host":"0.0.0.0","proxy_port":8800,"proxy_enabled":false,"enable_mitm":true,)"
            R"("request_body_threshold_bytes":10485760,"response_body_threshold_bytes":10485760,)"
            R"("capture_full_body_enabled":false,"body_size_limit":10485760,)"
            R"("dns_config":{"custom_servers":[],"hosts":{},"enable_dot":false,"cache_ttl":60},"max_sessions":10000})");
  const auto keys = j(json::to_json_pretty(PersistedConfig{}));
  EXPECT_EQ(keys.size(), 10u);
}

TEST(PersistedConfigFormatTest, ReadingDefaultsAndOlderKeys) {
  const auto minimal = read<PersistedConfig>(minimal_persisted());
  EXPECT_EQ(minimal.proxy_host, "0.0.0.0");
  EXPECT_EQ(minimal.proxy_port, 8800);
  EXPECT_FALSE(minimal.proxy_enabled);
  EXPECT_TRUE(minimal.enable_mitm);
  EXPECT_EQ(minimal.request_body_threshold_bytes, 0u);
  EXPECT_EQ(minimal.response_body_threshold_bytes, 0u);
  EXPECT_EQ(minimal.body_size_limit, 0u);
  EXPECT_FALSE(minimal.capture_full_body_enabled);
  EXPECT_EQ(minimal.downstream_mode, BypassMode(BypassMode::Disabled{}));
  EXPECT_FALSE(minimal.downstream_proxy);
  EXPECT_EQ(minimal.dns_config, DnsResolverConfig{});
  EXPECT_EQ(minimal.max_sessions, 10000u);
  // Unset thresholds and limit become 10 MiB for the proxy.
  const auto proxy = ProxyConfig::from_persisted(minimal);
  EXPECT_EQ(proxy.request_body_threshold_bytes, 10485760u);
  EXPECT_EQ(proxy.response_body_threshold_bytes, 10485760u);
  EXPECT_EQ(proxy.body_size_limit, 10485760u);

  // The older home of the downstream settings is read, the password through
  // the document's protector, and dropped when written.
  const testing_support::FakeSecrets secrets;
  const auto legacy = edited(
      minimal_persisted(),
      {{{"downstream_mode"}, R"({"Whitelist":[{"Exact":"a.test"}]})"},
       {{"downstream_proxy"},
        R"({"proxy_type":"Http","host":"10.0.0.2","port":3128,"auth":{"username":"u","password":"sealed:terces"},)"
        R"("tls_insecure":false,"enabled":true})"}});
  const auto read_legacy = json::from_value<PersistedConfig>(legacy, &secrets);
  ASSERT_TRUE(read_legacy) << read_legacy.error();
  EXPECT_EQ(read_legacy->downstream_mode, BypassMode(BypassMode::Whitelist{{{DomainPattern::exact("a.test")}}}));
  ASSERT_TRUE(read_legacy->downstream_proxy);
  EXPECT_EQ(read_legacy->downstream_proxy->host, "10.0.0.2");
  ASSERT_TRUE(read_legacy->downstream_proxy->auth);
  EXPECT_EQ(read_legacy->downstream_proxy->auth->password, "secret");
  EXPECT_TRUE(read_legacy->downstream_proxy->enabled);
  const auto rules = downstream_rules_from_persisted(*read_legacy);
  EXPECT_EQ(rules.mode, rules::BypassListMode::Whitelist);
  EXPECT_EQ(rules.whitelist, std::vector<DomainPattern>{DomainPattern::exact("a.test")});
  EXPECT_EQ(rules.proxy, read_legacy->downstream_proxy);

  const auto rewritten = json::to_json(*read_legacy);
  EXPECT_EQ(rewritten.find("downstream"), std::string::npos) << rewritten;
  EXPECT_EQ(j(rewritten).size(), 10u);
}

TEST(PersistedConfigFormatTest, ReaderErrors) {
  const std::string base = minimal_persisted();
  struct Case {
    std::vector<Edit> edits;
    std::string expected;
  };
  const Case cases[] = {
      {{{{"proxy_port"}, nullptr}}, "missing field `proxy_port`"},
      {{{{"proxy_enabled"}, nullptr}}, "missing field `proxy_enabled`"},
      {{{{"enable_mitm"}, nullptr}}, "missing field `enable_mitm`"},
      {{{{"dns_config"}, nullptr}}, "missing field `dns_config`"},
      {{{{"max_sessions"}, nullptr}}, "missing field `max_sessions`"},
      {{{{"dns_config"}, nullptr}, {{"proxy_port"}, nullptr}}, "missing field `proxy_port`"},
      {{{{"proxy_host"}, nullptr}}, "<ok>"},
      // Keys are matched exactly.
      {{{{"proxy_port"}, nullptr}, {{"Proxy_Port"}, "8800"}}, "missing field `proxy_port`"},
      {{{{"proxyPort"}, "\"x\""}}, "<ok>"},
      {{{{"proxy_host"}, "null"}}, "invalid type: null, expected a string"},
      {{{{"proxy_port"}, "65536"}}, "invalid value: integer `65536`, expected u16"},
      {{{{"proxy_enabled"}, "1"}}, "invalid type: integer `1`, expected a boolean"},
      {{{{"request_body_threshold_bytes"}, "null"}}, "invalid type: null, expected usize"},
      {{{{"request_body_threshold_bytes"}, "-1"}}, "invalid value: integer `-1`, expected usize"},
      {{{{"request_body_threshold_bytes"}, "0.5"}}, "invalid type: floating point `0.5`, expected usize"},
      {{{{"response_body_threshold_bytes"}, "null"}}, "invalid type: null, expected usize"},
      {{{{"body_size_limit"}, "null"}}, "invalid type: null, expected usize"},
      {{{{"max_sessions"}, "null"}}, "invalid type: null, expected usize"},
      {{{{"capture_full_body_enabled"}, "null"}}, "invalid type: null, expected a boolean"},
      {{{{"downstream_proxy"}, "null"}}, "<ok>"},
      {{{{"downstream_mode"}, "\"Whitelist\""}}, "invalid type: unit variant, expected newtype variant"},
      {{{{"downstream_mode"}, "null"}}, "invalid type: null, expected string or map"},
      {{{{"dns_config", "cache_ttl"}, nullptr}}, "missing field `cache_ttl`"},
      {{{{"dns_config", "cache_ttl"}, "60.5"}}, "invalid type: floating point `60.5`, expected u64"},
      {{{{"dns_config", "cache_ttl"}, "-1"}}, "invalid value: integer `-1`, expected u64"},
      {{{{"dns_config"}, "null"}}, "invalid type: null, expected struct DnsResolverConfig"},
  };
  for (const auto& c : cases) {
    const auto v = edited(base, c.edits);
    EXPECT_EQ(error_of<PersistedConfig>(v), c.expected) << json::to_json(v);
  }

  EXPECT_EQ(read_error<PersistedConfig>("null"), "invalid type: null, expected struct PersistedConfig");
  EXPECT_EQ(read_error<PersistedConfig>("true"), "invalid type: boolean `true`, expected struct PersistedConfig");

  // The array form needs the last two elements, so all twelve.
  const std::vector<std::string> elements = {
      R"("0.0.0.0")", "8800", "false", "true", "0", "0", "false", "0", R"("Disabled")", "null", std::string(kDns),
      "10000"};
  const std::string length_text = ", expected struct PersistedConfig with 12 elements";
  const std::string expected_by_length[] = {
      "invalid length 1" + length_text,  "invalid length 1" + length_text,  "invalid length 2" + length_text,
      "invalid length 3" + length_text,  "invalid length 10" + length_text, "invalid length 10" + length_text,
      "invalid length 10" + length_text, "invalid length 10" + length_text, "invalid length 10" + length_text,
      "invalid length 10" + length_text, "invalid length 10" + length_text, "invalid length 11" + length_text,
      "<ok>",
      "invalid length 13, expected fewer elements in array"};
  for (std::size_t n = 0; n < std::size(expected_by_length); ++n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) text += ",";
      text += i < elements.size() ? elements[i] : "0";
    }
    text += "]";
    EXPECT_EQ(read_error<PersistedConfig>(text), expected_by_length[n]) << text;
  }
}

}  // namespace
}  // namespace vantrel::core
