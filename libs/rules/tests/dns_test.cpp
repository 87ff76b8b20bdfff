#include "rules/dns.hpp"

#include <gtest/gtest.h>

#include "rules/bypass.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::rules {
namespace {

namespace json = utils::json;

DnsConfigs configs(DnsHostMap env_hosts, DnsHostMap global, std::string env_name = "prod") {
  DnsConfigs c;
  c.environments[env_name].hosts = std::move(env_hosts);
  c.global_hosts = std::move(global);
  return c;
}

std::optional<std::string> ip_for(const DnsConfigs& c, std::string_view host) {
  auto m = c.resolve_host(host);
  if (!m) return std::nullopt;
  return m->ip;
}

TEST(DnsConfigsTest, LayersAndRanking) {
  // No environment named like the default one: global hosts still answer.
  EXPECT_EQ(ip_for(configs({}, {{"a.test", {"1.1.1.1"}}}, "dev"), "a.test"), "1.1.1.1");

  // Exact keys are normalised on both sides.
  const auto exact = configs({{"API.Test:8443", {" 10.0.0.5 "}}}, {});
  auto m = exact.resolve_host("api.test");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (DnsHostMatch{"10.0.0.5", "API.Test:8443", false}));

  // In one map an exact key beats patterns; across maps the environment wins.
  EXPECT_EQ(ip_for(configs({{"*.a.test", {"1.0.0.1"}}, {"x.a.test", {"1.0.0.2"}}}, {}), "x.a.test"), "1.0.0.2");
  const auto across = configs({{"*.a.test", {"1.0.0.1"}}}, {{"x.a.test", {"2.0.0.2"}}});
  m = across.resolve_host("x.a.test");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (DnsHostMatch{"1.0.0.1", "*.a.test", false}));
  m = across.resolve_host("y.other.test");
  EXPECT_FALSE(m);

  struct Case {
    DnsHostMap hosts;
    const char* host;
    std::optional<std::string> ip;
  };
  const Case cases[] = {
      {{{"*.b.a.test", {"1"}}, {"*.a.test", {"2"}}}, "x.b.a.test", "1"},
      {{{"*.*.test", {"1"}}, {"*.a.test", {"2"}}}, "x.a.test", "2"},
      {{{"*.*.test", {"1"}}}, "x.b.a.test", std::nullopt},
      {{{"x.*.test", {"1"}}, {"*.a.test", {"2"}}}, "x.a.test", "2"},
      {{{"*.a.test", {"1"}}}, "a.test", std::nullopt},
      {{{"*.a.test", {"1"}}}, "deep.x.a.test:443", "1"},
      {{{"*.shop.*", {"1"}}}, "img.shop.test", "1"},
      {{{"*.shop.*", {"1"}}}, "shop.test", std::nullopt},
      // Classified after one normalisation ("*.a.test:80", one star), matched after a second ("*.a.test").
      {{{"[*.a.test:80]", {"1"}}}, "x.a.test", "1"},
      {{{"a.test", {"1", false}}, {"*.test", {"2"}}}, "a.test", "2"},
      {{{"a.test", {"   "}}}, "a.test", std::nullopt},
      {{{"a.test", {"1"}}}, "   ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ip_for(configs(c.hosts, {}), c.host), c.ip) << c.host;
  }
  // A disabled environment entry lets the global hosts answer.
  EXPECT_EQ(ip_for(configs({{"a.test", {"1", false}}}, {{"a.test", {"3"}}}), "a.test"), "3");
}

TEST(DnsConfigsTest, TypedHostMatchesLikeItsText) {
  const auto c = configs({{"API.Test:8443", {"10.0.0.5"}}, {"*.a.test", {"10.0.0.6"}}, {"[::1]", {"10.0.0.7"}}},
                         {{"g.test", {"10.0.0.8"}}});
  struct Case {
    const char* host;  // a target's host, brackets already removed
    std::optional<std::string> ip;
  };
  const Case cases[] = {
      {"api.test", "10.0.0.5"}, {"API.TEST.", "10.0.0.5"}, {"x.A.test", "10.0.0.6"}, {"a.test", std::nullopt},
      {"::1", "10.0.0.7"},      {"g.test", "10.0.0.8"},    {"...", std::nullopt},    {"other.test", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.host);
    const auto typed = c.resolve_host(utils::Host::parse(k.host));
    EXPECT_EQ(typed ? std::optional(typed->ip) : std::nullopt, k.ip);
    EXPECT_EQ(typed, c.resolve_host(std::string_view(k.host)));
  }
}

TEST(DnsConfigsTest, JsonForms) {
  auto c = json::from_value<DnsConfigs>(
      json::parse(R"({"environments":{"prod":{"hosts":{"a.test":"1.2.3.4","b.test":{"ip":"5.6.7.8","enabled":false}}}}})")
          .value());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->default_environment, "prod");
  EXPECT_EQ(c->environments.at("prod").hosts.at("a.test"), (DnsHostEntry{"1.2.3.4", true}));
  EXPECT_EQ(c->environments.at("prod").hosts.at("b.test"), (DnsHostEntry{"5.6.7.8", false}));
  EXPECT_EQ(json::to_json(*c),
            R"({"defaultEnvironment":"prod","environments":{"prod":{"hosts":{"a.test":{"ip":"1.2.3.4","enabled":true},)"
            R"("b.test":{"ip":"5.6.7.8","enabled":false}}}},"globalHosts":{}})");
  for (const char* bad : {R"({"globalHosts":{"a":5}})", R"({"globalHosts":{"a":{"enabled":true}}})"}) {
    auto r = json::from_value<DnsConfigs>(json::parse(bad).value());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "data did not match any variant of untagged enum DnsHostEntryRepr") << bad;
  }
  auto empty = json::from_value<DnsConfigs>(json::parse("{}").value());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DnsConfigs{});
}

}  // namespace
}  // namespace vantrel::rules
