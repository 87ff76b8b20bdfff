#include "core/result_lists.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/breakpoint/events.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::core {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ResultListsTest, CompactLists) {
  EXPECT_EQ(serialize_stat_items({}), "[]");
  EXPECT_EQ(serialize_connections({}), "[]");
  const std::vector<StatItem> items{{"a.test", "a.test", 2}, {"r1", "Rule \"one\"", -1}};
  EXPECT_EQ(serialize_stat_items(items),
            R"([{"value":"a.test","label":"a.test","count":2},{"value":"r1","label":"Rule \"one\"","count":-1}])");

  Connection c;
  c.id = "c1";
  c.client_addr = {"::1", 8};
  c.protocol = "SOCKS5";
  const std::vector<Connection> connections{c, c};
  const std::string one =
      R"({"id":"c1","client_addr":"[::1]:8","server_addr":null,"protocol":"SOCKS5","state":"Active","created_at":0,)"
      R"("closed_at":null,"client_process_info":null,"close_reason":null,"close_reason_message":null})";
  EXPECT_EQ(serialize_connections(connections), "[" + one + "," + one + "]");

  // Appends to what the caller's buffer already holds.
  std::string out = "x";
  const std::vector<breakpoint::HeaderEntry> headers{{"a", "1"}};
  append_compact_list<breakpoint::HeaderEntry>(out, headers);
  EXPECT_EQ(out, R"(x[{"name":"a","value":"1"}])");
}

TEST(ResultListsTest, BypassAndPatternLists) {
  EXPECT_EQ(serialize_bypass_groups({}), "[]");
  EXPECT_EQ(serialize_batch_bypass_results({}), "[]");
  EXPECT_EQ(serialize_domain_patterns({}), "[]");

  // Every group carries all five keys and every entry both, whatever their values.
  const std::vector<rules::BypassRuleGroup> groups{
      {"g1", "One", false, true, {{rules::DomainPattern::exact("a.test"), false}, {rules::DomainPattern::wildcard("*.b"), true}}},
      {"g2", "Two \"2\"", true, false, {}}};
  EXPECT_EQ(serialize_bypass_groups(groups),
            R"([{"id":"g1","name":"One","enabled":false,"system":true,"entries":[{"pattern":{"Exact":"a.test"},)"
            R"("enabled":false},{"pattern":{"Wildcard":"*.b"},"enabled":true}]},)"
            R"({"id":"g2","name":"Two \"2\"","enabled":true,"system":false,"entries":[]}])");

  const std::vector<BatchBypassTestResult> results{{"localhost", true, false}, {"example.test", false, true}};
  EXPECT_EQ(serialize_batch_bypass_results(results),
            R"([{"domain":"localhost","should_bypass":true,"should_process":false},)"
            R"({"domain":"example.test","should_bypass":false,"should_process":true}])");

  const std::vector<rules::DomainPattern> patterns{rules::DomainPattern::exact("a"), rules::DomainPattern::wildcard("*.b"),
                                                   rules::DomainPattern::wildcard_suffix("*.c.*")};
  EXPECT_EQ(serialize_domain_patterns(patterns), R"([{"Exact":"a"},{"Wildcard":"*.b"},{"WildcardSuffix":"*.c.*"}])");
}

TEST(ResultListsTest, IndentedExportLayout) {
  EXPECT_EQ(serialize_sessions_pretty({}), "[]");

  SessionSummary s;
  s.id = "s1";
  s.matched_rules.push_back(rules::MatchedRule{"r1", std::nullopt, {}, "forward"});
  s.request.headers = {{"Host", "a.test"}};
  s.note = "tab\there";
  const std::string text = serialize_sessions_pretty(std::vector<SessionSummary>{s});
  const auto l = lines(text);
  ASSERT_GT(l.size(), 10u);
  EXPECT_EQ(l[0], "[");
  EXPECT_EQ(l[1], "  {");
  EXPECT_EQ(l[2], R"(    "id": "s1",)");
  EXPECT_EQ(l[3], R"(    "connection_id": "",)");
  EXPECT_EQ(l[l.size() - 2], "  }");
  EXPECT_EQ(l.back(), "]");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("    \"timing\": {\n      \"timestamp_accepted_ms\": 0,\n"), std::string::npos);
  EXPECT_NE(text.find("      \"total_ms\": 0\n    },\n    \"client_ip\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("    \"matched_rules\": [\n      {\n        \"rule_id\": \"r1\",\n        \"rule_name\": null,\n"
                      "        \"matched_conditions\": [],\n        \"action_type\": \"forward\"\n      }\n    ],\n"),
            std::string::npos);
  EXPECT_NE(text.find("      \"headers\": {\n        \"Host\": \"a.test\"\n      },\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"tls_info\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"note\": \"tab\\there\",\n    \"colors\": null\n  }\n]"), std::string::npos);

  // Same keys, order and nulls as the compact form.
  const auto compact = json::to_json(std::vector<SessionSummary>{s});
  EXPECT_EQ(json::to_json(json::parse(text).value()), compact);

  // Two sessions: the second element follows ",\n" at the same depth.
  SessionSummary t;
  t.id = "s2";
  const std::string two = serialize_sessions_pretty(std::vector<SessionSummary>{s, t});
  EXPECT_NE(two.find("\n  },\n  {\n    \"id\": \"s2\",\n"), std::string::npos);

  std::string buffer = "prefix";
  append_sessions_pretty(buffer, std::vector<SessionSummary>{});
  EXPECT_EQ(buffer, "prefix[]");
}

}  // namespace
}  // namespace vantrel::core
