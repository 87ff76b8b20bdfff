// The JSON form of a forward rule, its match conditions, its response filter
// and the breakpoint action's condition group: golden texts of fully populated
// and minimal values, and the reader's error texts. The stored document and the
// command boundary read and write these records the same way.
#include "rules/forward_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/json_helpers.hpp"

namespace vantrel::rules {
namespace {

namespace json = utils::json;

using testing_support::expect_round_trip;
using testing_support::j;
using testing_support::read;
using testing_support::read_error;

struct ErrorCase {
  std::string input;
  std::string error;  // "<ok>" when the input reads
};

template <class T>
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(read_error<T>(c.input), c.error) << c.input;
}

// Writes `value`, expects `text`, and reads `text` back into `value`.
template <class T>
void expect_golden(const T& value, std::string_view text) {
  EXPECT_EQ(json::to_json(value), text);
  auto back = json::from_value<T>(j(text));
  ASSERT_TRUE(back) << text << ": " << back.error();
  EXPECT_EQ(*back, value) << text;
}

StringMatcherConfig sm(StringMatcherTypeConfig type, std::string value) { return {type, std::move(value)}; }

PortMatcherValueConfig port_range(std::uint16_t first, std::uint16_t last) {
  PortMatcherValueConfig::Range r;
  r.value = {first, last};
  return r;
}
PortMatcherValueConfig port_list(std::vector<std::uint16_t> ports) {
  PortMatcherValueConfig::List l;
  l.value = std::move(ports);
  return l;
}
PortMatcherValueConfig port_single(std::uint16_t port) {
  PortMatcherValueConfig::Single s;
  s.value = port;
  return s;
}
MethodMatcherValueConfig methods(std::vector<std::string> names) {
  MethodMatcherValueConfig::List l;
  l.value = std::move(names);
  return l;
}
MethodMatcherValueConfig method(std::string name) {
  MethodMatcherValueConfig::Single s;
  s.value = std::move(name);
  return s;
}

constexpr std::string_view kRuleHead = R"({"id":"a","description":"","enabled":true)";

// A rule object holding `rest` after its three required keys.
std::string rule_with(std::string_view rest) { return std::string(kRuleHead) + "," + std::string(rest) + "}"; }
// A breakpoint action whose condition group is `group`.
std::string breakpoint_with(std::string_view group) {
  return R"({"type":"breakpoint","mode":"request","condition":)" + std::string(group) + "}";
}

// ---- Forward rule -------------------------------------------------------------

TEST(ForwardRuleConfigTest, GoldenFullRule) {
  ForwardRuleConfig rule;
  rule.id = "rule_1";
  rule.description = "tab\there \"quoted\" \xc3\xa9";
  rule.enabled = true;
  rule.builtin = true;
  rule.stop_after_matched = true;
  rule.match.domain = sm(StringMatcherTypeConfig::Wildcard, "*.a.test");
  rule.match.domains = std::vector{sm(StringMatcherTypeConfig::Exact, "a.test"),
                                   sm(StringMatcherTypeConfig::Regex, "^b\\."),
                                   sm(StringMatcherTypeConfig::Template, "{sub}.c.test")};
  rule.match.origin_protocol = OriginProtocolConfig::Https;
  rule.match.port = PortMatcherConfig{PortMatcherTypeConfig::Range, port_range(8000, 9000)};
  rule.match.path = sm(StringMatcherTypeConfig::Exists, "");
  rule.match.query = StringMatcherMap{{"b", sm(StringMatcherTypeConfig::Exact, "2")},
                                      {"a", sm(StringMatcherTypeConfig::Regex, "^1$")}};
  rule.match.method = MethodMatcherConfig{MethodMatcherTypeConfig::List, methods({"GET", "POST"})};
  rule.match.headers = StringMatcherMap{{"X-Trace", sm(StringMatcherTypeConfig::Exists, "")}};
  rule.response_filter = ResponseFilterConfig{
      ResponseFilterLogicConfig::Or,
      {ResponseConditionConfig::Status{ResponseFilterComparisonConfig::Gte, -1},
       ResponseConditionConfig::Header{"X-A", ResponseFilterComparisonConfig::Exists, std::nullopt}}};
  RuleActionConfig::Breakpoint bp;
  bp.id = "bp";
  bp.enabled = false;
  bp.mode = BreakpointMode::Both;
  bp.timeout_sec = 65535;
  bp.condition = BreakpointConditionGroup{"OR", {{"status", BreakpointOperator::NotEq, "500"}}};
  bp.priority = -2147483647 - 1;
  bp.preset = "p";
  rule.actions = {bp};

  // Keys in table order; map entries in key order, so a map and its copy write alike.
  expect_golden(
      rule,
      R"({"id":"rule_1","description":"tab\there \"quoted\" )"
      "\xc3\xa9"
      R"(","enabled":true,"builtin":true,"stopAfterMatched":true,)"
      R"("match":{"domain":{"type":"wildcard","value":"*.a.test"},)"
      R"("domains":[{"type":"exact","value":"a.test"},{"type":"regex","value":"^b\\."},)"
      R"({"type":"template","value":"{sub}.c.test"}],"originProtocol":"https",)"
      R"("port":{"type":"range","value":[8000,9000]},"path":{"type":"exists","value":""},)"
      R"("query":{"a":{"type":"regex","value":"^1$"},"b":{"type":"exact","value":"2"}},)"
      R"("method":{"type":"list","value":["GET","POST"]},"headers":{"X-Trace":{"type":"exists","value":""}}},)"
      R"("responseFilter":{"logic":"or","conditions":[{"field":"status","op":"gte","value":-1},)"
      R"({"field":"header","key":"X-A","op":"exists","value":null}]},)"
      R"("actions":[{"type":"breakpoint","id":"bp","enabled":false,"mode":"both","timeoutSec":65535,)"
      R"("condition":{"logic":"OR","conditions":[{"field":"status","operator":"not_eq","value":"500"}]},)"
      R"("priority":-2147483648,"preset":"p"}]})");
}

TEST(ForwardRuleConfigTest, MinimalRuleTakesDefaultsAndWritesEveryKey) {
  const auto rule = read<ForwardRuleConfig>(R"({"id":"r1","description":"","enabled":true})");
  EXPECT_EQ(rule.id, "r1");
  EXPECT_TRUE(rule.enabled);
  EXPECT_FALSE(rule.builtin);
  EXPECT_FALSE(rule.stop_after_matched);
  EXPECT_EQ(rule.match, RuleMatchConfig{});
  EXPECT_FALSE(rule.response_filter);
  EXPECT_TRUE(rule.actions.empty());
  expect_golden(rule,
                R"({"id":"r1","description":"","enabled":true,"builtin":false,"stopAfterMatched":false,)"
                R"("match":{"domain":null,"domains":null,"originProtocol":null,"port":null,"path":null,"query":null,)"
                R"("method":null,"headers":null},"responseFilter":null,"actions":[]})");
  // The array form may stop after any element past the third; null for the
  // response filter is none.
  for (const char* array : {R"(["r1","",true])", R"(["r1","",true,false])", R"(["r1","",true,false,false,{}])",
                            R"(["r1","",true,false,false,{},null])", R"(["r1","",true,false,false,{},null,[]])"}) {
    EXPECT_EQ(read<ForwardRuleConfig>(array), rule) << array;
  }
  // Unknown keys, of any depth, and a null filter read as if absent.
  EXPECT_EQ(read<ForwardRuleConfig>(
                R"({"x":{"y":[1,{"z":null}]},"id":"r1","comment":"c","description":"","enabled":true,)"
                R"("responseFilter":null,"Builtin":5})"),
            rule);
}

TEST(ForwardRuleConfigTest, FullRuleRoundTrips) {
  expect_round_trip<ForwardRuleConfig>(
      R"({"actions":[{"type":"forward","subType":"service","target":"http://b.test$1"}],"id":"r","description":"d",)"
      R"("enabled":false,"builtin":true,"stopAfterMatched":true,"match":{"domain":{"type":"exact","value":"x"},)"
      R"("domains":[{"type":"wildcard","value":"*.a.test"},{"type":"template","value":"{sub}.b.test"}],)"
      R"("originProtocol":{"https":null},"port":{"type":"list","value":[80,443]},"path":{"type":"regex","value":"^/a"},)"
      R"("query":{"q":{"type":"exists","value":""}},"method":{"type":"single","value":["GET","POST"]},)"
      R"("headers":{}},"responseFilter":{},"color":"red"})",
      R"({"id":"r","description":"d","enabled":false,"builtin":true,"stopAfterMatched":true,)"
      R"("match":{"domain":{"type":"exact","value":"x"},)"
      R"("domains":[{"type":"wildcard","value":"*.a.test"},{"type":"template","value":"{sub}.b.test"}],)"
      R"("originProtocol":"https","port":{"type":"list","value":[80,443]},"path":{"type":"regex","value":"^/a"},)"
      R"("query":{"q":{"type":"exists","value":""}},"method":{"type":"single","value":["GET","POST"]},)"
      R"("headers":{}},"responseFilter":{"logic":"and","conditions":[]},)"
      R"("actions":[{"type":"forward","id":null,"enabled":null,"subType":"service","target":"http://b.test$1",)"
      R"("filePath":null,"mimeType":null,"content":null,"headers":null,"statusCode":null,"missingStatusCode":null,)"
      R"("followRedirects":null,"timeoutMs":null,"protocol":null}]})");

  // The value's shape decides the variant, whatever `type` says.
  const auto rule = read<ForwardRuleConfig>(
      R"({"id":"r","description":"","enabled":true,"match":{"port":{"type":"list","value":[80,443]},)"
      R"("method":{"type":"list","value":"GET"},"query":{},"domains":[]}})");
  ASSERT_TRUE(rule.match.port);
  EXPECT_TRUE(std::holds_alternative<PortMatcherValueConfig::Range>(rule.match.port->value));
  EXPECT_EQ(rule.match.port->matcher_type, PortMatcherTypeConfig::List);
  ASSERT_TRUE(rule.match.method);
  EXPECT_TRUE(std::holds_alternative<MethodMatcherValueConfig::Single>(rule.match.method->value));
  // A present empty list or map differs from an absent one.
  EXPECT_EQ(rule.match.domains, std::vector<StringMatcherConfig>{});
  EXPECT_EQ(rule.match.query, StringMatcherMap{});
  EXPECT_FALSE(rule.match.headers);
}

TEST(ForwardRuleConfigTest, RepeatedKeyInDocumentTextKeepsItsLastValue) {
  const auto rule = read<ForwardRuleConfig>(rule_with(
      R"("builtin":false,"builtin":true,"match":{"query":{"q":{"type":"exact","value":"1"},)"
      R"("q":{"type":"regex","value":"2"}}})"));
  EXPECT_TRUE(rule.builtin);
  ASSERT_TRUE(rule.match.query);
  EXPECT_EQ(*rule.match.query, (StringMatcherMap{{"q", sm(StringMatcherTypeConfig::Regex, "2")}}));
}

TEST(ForwardRuleConfigTest, ReaderErrors) {
  expect_errors<ForwardRuleConfig>({
      // Missing keys, reported in declaration order after every present key read.
      {"{}", "missing field `id`"},
      {R"({"enabled":true})", "missing field `id`"},
      {R"({"id":"a"})", "missing field `description`"},
      {R"({"id":"a","enabled":true})", "missing field `description`"},
      {R"({"id":"a","description":""})", "missing field `enabled`"},
      {R"({"id":"a","description":"","Enabled":true})", "missing field `enabled`"},
      {R"({"builtin":null})", "invalid type: null, expected a boolean"},
      // Wrong kinds and nulls.
      {R"({"id":null,"description":"","enabled":true})", "invalid type: null, expected a string"},
      {R"({"id":1,"description":"","enabled":true})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","description":"","enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {rule_with(R"("builtin":null)"), "invalid type: null, expected a boolean"},
      {rule_with(R"("stopAfterMatched":"yes")"), "invalid type: string \"yes\", expected a boolean"},
      {rule_with(R"("match":null)"), "invalid type: null, expected struct RuleMatchConfig"},
      {rule_with(R"("match":5)"), "invalid type: integer `5`, expected struct RuleMatchConfig"},
      {rule_with(R"("actions":null)"), "invalid type: null, expected a sequence"},
      {rule_with(R"("actions":{})"), "invalid type: map, expected a sequence"},
      {rule_with(R"("responseFilter":null)"), "<ok>"},
      {rule_with(R"("responseFilter":true)"), "invalid type: boolean `true`, expected struct ResponseFilterConfig"},
      {"5", "invalid type: integer `5`, expected struct ForwardRuleConfig"},
      {"null", "invalid type: null, expected struct ForwardRuleConfig"},
      {R"("r")", "invalid type: string \"r\", expected struct ForwardRuleConfig"},
      // Array forms: the first three elements are needed, nine are too many.
      {"[]", "invalid length 0, expected struct ForwardRuleConfig with 8 elements"},
      {R"(["a"])", "invalid length 1, expected struct ForwardRuleConfig with 8 elements"},
      {R"(["a",""])", "invalid length 2, expected struct ForwardRuleConfig with 8 elements"},
      {R"(["a","",true,false,false,{},null,[]])", "<ok>"},
      {R"(["a","",true,false,false,{},null,[],9])", "invalid length 9, expected fewer elements in array"},
      {R"(["a","",true,null])", "invalid type: null, expected a boolean"},
      // An inner failure passes up unchanged.
      {rule_with(R"("actions":[{"mode":"request"}])"), "missing field `type`"},
      {rule_with(R"("match":{"domain":{"type":"exists"}})"), "missing field `value`"},
      {rule_with(R"("actions":[{"type":"forward"}])"), "missing field `subType`"},
  });
}

TEST(ForwardRuleConfigTest, RuleListReadsInOrderAndFailsWhole) {
  const auto rules = read<std::vector<ForwardRuleConfig>>(R"([["a","",true],["b","",false]])");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[1].id, "b");
  EXPECT_EQ(json::to_json(std::vector<ForwardRuleConfig>{}), "[]");
  const std::string empty_match =
      R"("match":{"domain":null,"domains":null,"originProtocol":null,"port":null,"path":null,"query":null,)"
      R"("method":null,"headers":null},"responseFilter":null,"actions":[]})";
  EXPECT_EQ(json::to_json(rules),
            R"([{"id":"a","description":"","enabled":true,"builtin":false,"stopAfterMatched":false,)" + empty_match +
                R"(,{"id":"b","description":"","enabled":false,"builtin":false,"stopAfterMatched":false,)" +
                empty_match + "]");
  EXPECT_TRUE(read<std::vector<ForwardRuleConfig>>("[]").empty());

  // A bad third action of the fifth rule fails the whole list with just its text.
  std::string list = "[";
  for (int i = 0; i < 4; ++i) list += R"(["r","",true],)";
  list += rule_with(R"("actions":[{"type":"breakpoint","mode":"request"},{"type":"breakpoint","mode":"both"},)"
                    R"({"type":"breakpoint","mode":"Request"}])");
  list += R"(,{"id":"late"}])";
  expect_errors<std::vector<ForwardRuleConfig>>({
      {list, "unknown variant `Request`, expected one of `request`, `response`, `both`"},
      {"{}", "invalid type: map, expected a sequence"},
      {R"([["a","",true],{"id":"b","enabled":true}])", "missing field `description`"},
  });
}

// ---- Match conditions ---------------------------------------------------------

TEST(RuleMatchConfigTest, GoldenMatchersOfEveryShape) {
  struct Golden {
    StringMatcherConfig value;
    const char* text;
  };
  const Golden strings[] = {
      {sm(StringMatcherTypeConfig::Exact, "a.test"), R"({"type":"exact","value":"a.test"})"},
      {sm(StringMatcherTypeConfig::Wildcard, "*"), R"({"type":"wildcard","value":"*"})"},
      {sm(StringMatcherTypeConfig::Regex, "^/a\\d"), R"({"type":"regex","value":"^/a\\d"})"},
      {sm(StringMatcherTypeConfig::Exists, ""), R"({"type":"exists","value":""})"},
      {sm(StringMatcherTypeConfig::Template, "{{a}}"), R"({"type":"template","value":"{{a}}"})"},
  };
  for (const auto& g : strings) expect_golden(g.value, g.text);

  struct PortGolden {
    PortMatcherConfig value;
    const char* text;
  };
  const PortGolden ports[] = {
      {{PortMatcherTypeConfig::Single, port_single(0)}, R"({"type":"single","value":0})"},
      {{PortMatcherTypeConfig::Single, port_single(65535)}, R"({"type":"single","value":65535})"},
      {{PortMatcherTypeConfig::Range, port_range(8000, 9000)}, R"({"type":"range","value":[8000,9000]})"},
      {{PortMatcherTypeConfig::List, port_list({})}, R"({"type":"list","value":[]})"},
      {{PortMatcherTypeConfig::List, port_list({8080})}, R"({"type":"list","value":[8080]})"},
      {{PortMatcherTypeConfig::List, port_list({80, 443, 8080})}, R"({"type":"list","value":[80,443,8080]})"},
      // The type and the value's shape are kept apart, as given.
      {{PortMatcherTypeConfig::List, port_range(80, 443)}, R"({"type":"list","value":[80,443]})"},
      {{PortMatcherTypeConfig::Single, port_list({1, 2, 3})}, R"({"type":"single","value":[1,2,3]})"},
  };
  for (const auto& g : ports) expect_golden(g.value, g.text);

  struct MethodGolden {
    MethodMatcherConfig value;
    const char* text;
  };
  const MethodGolden method_matchers[] = {
      {{MethodMatcherTypeConfig::Single, method("GET")}, R"({"type":"single","value":"GET"})"},
      {{MethodMatcherTypeConfig::List, methods({"get", "POST"})}, R"({"type":"list","value":["get","POST"]})"},
      {{MethodMatcherTypeConfig::List, methods({})}, R"({"type":"list","value":[]})"},
      {{MethodMatcherTypeConfig::List, method("GET")}, R"({"type":"list","value":"GET"})"},
      {{MethodMatcherTypeConfig::Single, methods({"GET", "POST"})}, R"({"type":"single","value":["GET","POST"]})"},
  };
  for (const auto& g : method_matchers) expect_golden(g.value, g.text);

  // A two-port list written out comes back as a range.
  const PortMatcherConfig two{PortMatcherTypeConfig::List, port_list({80, 443})};
  EXPECT_EQ(json::to_json(two), R"({"type":"list","value":[80,443]})");
  EXPECT_TRUE(std::holds_alternative<PortMatcherValueConfig::Range>(read<PortMatcherConfig>(json::to_json(two)).value));
  // Both array forms read like the objects.
  EXPECT_EQ(read<StringMatcherConfig>(R"(["regex","^a"])"), sm(StringMatcherTypeConfig::Regex, "^a"));
  EXPECT_EQ(read<PortMatcherConfig>(R"(["single",443])"), (PortMatcherConfig{PortMatcherTypeConfig::Single,
                                                                             port_single(443)}));
}

TEST(RuleMatchConfigTest, GoldenEmptyAndPresentEmptyConditions) {
  expect_golden(RuleMatchConfig{},
                R"({"domain":null,"domains":null,"originProtocol":null,"port":null,"path":null,"query":null,)"
                R"("method":null,"headers":null})");
  EXPECT_EQ(read<RuleMatchConfig>("{}"), RuleMatchConfig{});
  EXPECT_EQ(read<RuleMatchConfig>(R"({"domain":null,"domains":null,"query":null,"headers":null,"x":[1]})"),
            RuleMatchConfig{});
  EXPECT_EQ(read<RuleMatchConfig>("[null,null,null,null,null,null,null,null]"), RuleMatchConfig{});

  // An empty list or map is a present condition, unlike none.
  RuleMatchConfig empty;
  empty.domains = std::vector<StringMatcherConfig>{};
  empty.query = StringMatcherMap{};
  empty.headers = StringMatcherMap{};
  expect_golden(empty,
                R"({"domain":null,"domains":[],"originProtocol":null,"port":null,"path":null,"query":{},)"
                R"("method":null,"headers":{}})");

  struct Word {
    OriginProtocolConfig value;
    const char* text;
  };
  for (const auto& w : {Word{OriginProtocolConfig::Http, R"("http")"}, Word{OriginProtocolConfig::Https, R"("https")"},
                        Word{OriginProtocolConfig::All, R"("all")"}}) {
    expect_golden(w.value, w.text);
  }
  EXPECT_EQ(read<RuleMatchConfig>(R"({"originProtocol":{"https":null}})").origin_protocol, OriginProtocolConfig::Https);
}

TEST(RuleMatchConfigTest, ReaderErrors) {
  const std::string origin_words = "expected one of `http`, `https`, `all`";
  expect_errors<RuleMatchConfig>({
      // The array form needs every element but `domains`.
      {"[]", "invalid length 0, expected struct RuleMatchConfig with 8 elements"},
      {"[null]", "invalid length 2, expected struct RuleMatchConfig with 8 elements"},
      {"[null,null]", "invalid length 2, expected struct RuleMatchConfig with 8 elements"},
      {"[null,null,null]", "invalid length 3, expected struct RuleMatchConfig with 8 elements"},
      {"[null,null,null,null,null,null,null]", "invalid length 7, expected struct RuleMatchConfig with 8 elements"},
      {"[null,null,null,null,null,null,null,null,null]", "invalid length 9, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct RuleMatchConfig"},
      // Lists and maps of matchers.
      {R"({"domains":{}})", "invalid type: map, expected a sequence"},
      {R"({"domains":[5]})", "invalid type: integer `5`, expected struct StringMatcherConfig"},
      {R"({"domains":[{"type":"exact","value":"a"},{"type":"exact"}]})", "missing field `value`"},
      {R"({"query":[]})", "invalid type: sequence, expected a map"},
      {R"({"headers":"x"})", "invalid type: string \"x\", expected a map"},
      {R"({"query":{"a":null}})", "invalid type: null, expected struct StringMatcherConfig"},
      {R"({"domain":"a.test"})", "invalid type: string \"a.test\", expected struct StringMatcherConfig"},
      // The origin word, read straight from the document: {} is no unit value here.
      {R"({"originProtocol":{"https":null}})", "<ok>"},
      {R"({"originProtocol":{"https":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"originProtocol":{"https":{}}})", "invalid type: map, expected unit"},
      {R"({"originProtocol":{}})", "invalid value: map, expected map with a single key"},
      {R"({"originProtocol":{"http":null,"all":null}})", "invalid value: map, expected map with a single key"},
      {R"({"originProtocol":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"originProtocol":["http"]})", "invalid type: sequence, expected string or map"},
      {R"({"originProtocol":"ftp"})", "unknown variant `ftp`, " + origin_words},
      {R"({"originProtocol":"HTTPS"})", "unknown variant `HTTPS`, " + origin_words},
      {R"({"originProtocol":{"HTTP":null}})", "unknown variant `HTTP`, " + origin_words},
  });
}

TEST(RuleMatchConfigTest, MatcherReaderErrors) {
  const std::string string_words = "expected one of `exact`, `wildcard`, `regex`, `exists`, `template`";
  expect_errors<StringMatcherConfig>({
      {"{}", "missing field `type`"},
      {R"({"value":"x"})", "missing field `type`"},
      {R"({"type":"exists"})", "missing field `value`"},
      {R"({"type":"EXACT","value":""})", "unknown variant `EXACT`, " + string_words},
      {R"({"type":"Exact","value":""})", "unknown variant `Exact`, " + string_words},
      {R"({"type":{"exact":null},"value":""})", "<ok>"},
      {R"({"type":null,"value":""})", "invalid type: null, expected string or map"},
      {R"({"type":"exact","value":null})", "invalid type: null, expected a string"},
      {R"({"type":"exact","value":5})", "invalid type: integer `5`, expected a string"},
      {"[]", "invalid length 0, expected struct StringMatcherConfig with 2 elements"},
      {R"(["exact"])", "invalid length 1, expected struct StringMatcherConfig with 2 elements"},
      {R"(["exact","a",1])", "invalid length 3, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct StringMatcherConfig"},
  });
  const std::string port_union = "data did not match any variant of untagged enum PortMatcherValueConfig";
  expect_errors<PortMatcherConfig>({
      {R"({"type":"single"})", "missing field `value`"},
      {R"({"value":80})", "missing field `type`"},
      {R"({"type":"ranges","value":[1,2]})", "unknown variant `ranges`, expected one of `single`, `range`, `list`"},
      {R"({"type":"single","value":null})", port_union},
      {R"({"type":"single","value":65536})", port_union},
      {R"({"type":"single","value":-1})", port_union},
      {R"({"type":"single","value":80.0})", port_union},
      {R"({"type":"single","value":"80"})", port_union},
      {R"({"type":"list","value":[1,70000]})", port_union},
      {R"({"type":"list","value":[1,2,"3"]})", port_union},
      {R"({"type":"list","value":{}})", port_union},
      {R"(["single"])", "invalid length 1, expected struct PortMatcherConfig with 2 elements"},
      {R"("single")", "invalid type: string \"single\", expected struct PortMatcherConfig"},
  });
  const std::string method_union = "data did not match any variant of untagged enum MethodMatcherValueConfig";
  expect_errors<MethodMatcherConfig>({
      {R"({"type":"list"})", "missing field `value`"},
      {R"({"type":"multi","value":"GET"})", "unknown variant `multi`, expected `single` or `list`"},
      {R"({"type":"any","value":"GET"})", "unknown variant `any`, expected `single` or `list`"},
      {R"({"type":"list","value":5})", method_union},
      {R"({"type":"list","value":null})", method_union},
      {R"({"type":"list","value":["GET",1]})", method_union},
      {R"(["single"])", "invalid length 1, expected struct MethodMatcherConfig with 2 elements"},
      {"true", "invalid type: boolean `true`, expected struct MethodMatcherConfig"},
  });
}

TEST(RuleMatchConfigTest, PortAndMethodValueShapes) {
  struct Case {
    const char* input;
    std::size_t variant;  // index, or npos for unreadable
  };
  constexpr auto kBad = std::size_t(-1);
  const Case ports[] = {{"65535", 0}, {"[8000,9000]", 1}, {"[]", 2},        {"[8080]", 2},   {"[80,443,8080]", 2},
                        {"65536", kBad}, {"-1", kBad},    {"80.0", kBad}, {R"("80")", kBad}, {"[1,70000]", kBad}};
  for (const auto& c : ports) {
    auto r = json::from_value<PortMatcherValueConfig>(j(c.input));
    if (c.variant == kBad) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), "data did not match any variant of untagged enum PortMatcherValueConfig") << c.input;
    } else {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(r->index(), c.variant) << c.input;
      EXPECT_EQ(json::to_json(*r), c.input);
    }
  }
  const Case methods[] = {{R"("GET")", 0}, {R"(["GET","POST"])", 1}, {"[]", 1}, {"5", kBad}, {R"(["GET",1])", kBad}};
  for (const auto& c : methods) {
    auto r = json::from_value<MethodMatcherValueConfig>(j(c.input));
    if (c.variant == kBad) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), "data did not match any variant of untagged enum MethodMatcherValueConfig") << c.input;
    } else {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(r->index(), c.variant) << c.input;
    }
  }
}

// ---- Response filter ----------------------------------------------------------

TEST(ResponseFilterConfigTest, GoldenEveryConditionAndWord) {
  using C = ResponseConditionConfig;
  using Op = ResponseFilterComparisonConfig;
  const ResponseFilterConfig filter{
      ResponseFilterLogicConfig::Or,
      {C::Status{Op::Eq, 404}, C::Status{Op::Neq, -2147483647 - 1}, C::Status{Op::Gt, 2147483647},
       C::Header{"X-A", Op::Lt, "1"}, C::Header{"x-b", Op::Gte, std::nullopt}, C::ContentType{Op::Lte, "json"},
       C::ContentType{Op::Contains, ""}, C::Body{Op::Equals, "a\nb"}, C::Body{Op::Exists, ""},
       C::ResponseSource{Op::Regex, ResponseSourceConfig::Local}, C::ResponseSource{Op::Eq, ResponseSourceConfig::Remote}}};
  expect_golden(filter,
                R"({"logic":"or","conditions":[{"field":"status","op":"eq","value":404},)"
                R"({"field":"status","op":"neq","value":-2147483648},{"field":"status","op":"gt","value":2147483647},)"
                R"({"field":"header","key":"X-A","op":"lt","value":"1"},)"
                R"({"field":"header","key":"x-b","op":"gte","value":null},)"
                R"({"field":"content_type","op":"lte","value":"json"},)"
                R"({"field":"content_type","op":"contains","value":""},)"
                R"({"field":"body","op":"equals","value":"a\nb"},{"field":"body","op":"exists","value":""},)"
                R"({"field":"response_source","op":"regex","value":"local"},)"
                R"({"field":"response_source","op":"eq","value":"remote"}]})");

  // The minimal forms: {} and [] read as `and` over no conditions.
  const char* minimal = R"({"logic":"and","conditions":[]})";
  expect_golden(ResponseFilterConfig{}, minimal);
  for (const char* in : {"{}", "[]", R"({"other":[1,2]})", R"(["and"])", R"(["and",[]])", R"({"logic":{"and":null}})"}) {
    EXPECT_EQ(read<ResponseFilterConfig>(in), ResponseFilterConfig{}) << in;
  }
  EXPECT_EQ(read<ResponseFilterConfig>(R"(["or"])"), (ResponseFilterConfig{ResponseFilterLogicConfig::Or, {}}));
}

TEST(ResponseFilterConfigTest, ConditionsTaggedByField) {
  expect_round_trip<ResponseFilterConfig>(
      R"({"conditions":[{"op":"gte","field":"status","value":400},{"field":"header","key":"X-A","op":"exists"},)"
      R"({"field":"content_type","op":"contains","value":"json"},{"field":"body","op":"regex","value":"a+"},)"
      R"({"field":"response_source","op":"eq","value":{"local":{}}}],"logic":"or"})",
      R"({"logic":"or","conditions":[{"field":"status","op":"gte","value":400},)"
      R"({"field":"header","key":"X-A","op":"exists","value":null},)"
      R"({"field":"content_type","op":"contains","value":"json"},{"field":"body","op":"regex","value":"a+"},)"
      R"({"field":"response_source","op":"eq","value":"local"}]})");
}

TEST(ResponseFilterConfigTest, ConditionFormsReadAlike) {
  using C = ResponseConditionConfig;
  using Op = ResponseFilterComparisonConfig;
  struct Case {
    const char* input;
    ResponseConditionConfig value;
  };
  const Case cases[] = {
      // `field` anywhere; keys of other variants and unknown keys skipped.
      {R"({"op":"gte","value":500,"field":"status"})", C::Status{Op::Gte, 500}},
      {R"({"field":"status","key":"x","op":"eq","value":-1,"extra":{"a":[]}})", C::Status{Op::Eq, -1}},
      {R"({"field":"body","key":"x","op":"contains","value":"a"})", C::Body{Op::Contains, "a"}},
      {R"({"field":"header","key":"X-A","op":"exists"})", C::Header{"X-A", Op::Exists, std::nullopt}},
      {R"({"field":"header","key":"X-A","op":"exists","value":null})", C::Header{"X-A", Op::Exists, std::nullopt}},
      // Words inside a condition's body also take an empty object as the unit value.
      {R"({"field":"content_type","op":{"contains":{}},"value":"json"})", C::ContentType{Op::Contains, "json"}},
      {R"({"field":"response_source","op":{"eq":null},"value":{"local":{}}})",
       C::ResponseSource{Op::Eq, ResponseSourceConfig::Local}},
      // Array forms: the word, then every key of the variant.
      {R"(["status","gte",500])", C::Status{Op::Gte, 500}},
      {R"(["header","X-A","exists",null])", C::Header{"X-A", Op::Exists, std::nullopt}},
      {R"(["header","X-A","eq","v"])", C::Header{"X-A", Op::Eq, "v"}},
      {R"(["response_source","neq","remote"])", C::ResponseSource{Op::Neq, ResponseSourceConfig::Remote}},
  };
  for (const auto& c : cases) {
    const auto filter = read<ResponseFilterConfig>(std::string(R"({"conditions":[)") + c.input + "]}");
    ASSERT_EQ(filter.conditions.size(), 1u) << c.input;
    EXPECT_EQ(filter.conditions[0], c.value) << c.input;
  }
}

TEST(ResponseFilterConfigTest, ReaderErrors) {
  const auto in_list = [](std::string_view condition) {
    return std::string(R"({"conditions":[)") + std::string(condition) + "]}";
  };
  const std::string ops = "expected one of `eq`, `neq`, `gt`, `lt`, `gte`, `lte`, `contains`, `equals`, `exists`, `regex`";
  const std::string fields =
      "expected one of `status`, `header`, `content_type`, `body`, `response_source`";
  const std::string not_tagged = "expected internally tagged enum ResponseConditionConfig";
  expect_errors<ResponseFilterConfig>({
      // The filter itself.
      {"5", "invalid type: integer `5`, expected struct ResponseFilterConfig"},
      {R"("and")", "invalid type: string \"and\", expected struct ResponseFilterConfig"},
      {R"(["and",[],1])", "invalid length 3, expected fewer elements in array"},
      {R"({"logic":null})", "invalid type: null, expected string or map"},
      {R"({"logic":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"logic":{}})", "invalid value: map, expected map with a single key"},
      {R"({"logic":{"or":null,"and":null}})", "invalid value: map, expected map with a single key"},
      {R"({"logic":{"or":{}}})", "invalid type: map, expected unit"},
      {R"({"logic":{"or":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"logic":"xor"})", "unknown variant `xor`, expected `or` or `and`"},
      {R"({"logic":"AND"})", "unknown variant `AND`, expected `or` or `and`"},
      {R"({"conditions":null})", "invalid type: null, expected a sequence"},
      {R"({"conditions":{}})", "invalid type: map, expected a sequence"},
      {R"([null])", "invalid type: null, expected string or map"},
      // A condition's shape and tag.
      {in_list("null"), "invalid type: null, " + not_tagged},
      {in_list("true"), "invalid type: boolean `true`, " + not_tagged},
      {in_list("5"), "invalid type: integer `5`, " + not_tagged},
      {in_list(R"("status")"), "invalid type: string \"status\", " + not_tagged},
      {in_list("{}"), "missing field `field`"},
      {in_list(R"({"op":"eq","value":1})"), "missing field `field`"},
      {in_list("[]"), "missing field `field`"},
      {in_list(R"({"field":0,"op":"eq","value":1})"), "invalid type: integer `0`, expected variant identifier"},
      {in_list(R"([0,"eq",1])"), "invalid type: integer `0`, expected variant identifier"},
      {in_list(R"({"field":null})"), "invalid type: null, expected variant identifier"},
      {in_list(R"({"field":"Status","op":"eq","value":1})"), "unknown variant `Status`, " + fields},
      {in_list(R"({"field":"content-type","op":"eq","value":""})"), "unknown variant `content-type`, " + fields},
      // Missing keys in declaration order.
      {in_list(R"({"field":"status"})"), "missing field `op`"},
      {in_list(R"({"field":"status","op":"eq"})"), "missing field `value`"},
      {in_list(R"({"field":"header"})"), "missing field `key`"},
      {in_list(R"({"field":"header","key":"X"})"), "missing field `op`"},
      {in_list(R"({"field":"content_type","op":"eq"})"), "missing field `value`"},
      {in_list(R"({"field":"body","op":"eq"})"), "missing field `value`"},
      {in_list(R"({"field":"response_source","op":"eq"})"), "missing field `value`"},
      // The comparison and source words, read inside the condition's body.
      {in_list(R"({"field":"body","op":"not_eq","value":""})"), "unknown variant `not_eq`, " + ops},
      {in_list(R"({"field":"body","op":"ne","value":""})"), "unknown variant `ne`, " + ops},
      {in_list(R"({"field":"body","op":null,"value":""})"), "invalid type: null, expected string or map"},
      {in_list(R"({"field":"body","op":1,"value":""})"), "invalid type: integer `1`, expected string or map"},
      {in_list(R"({"field":"body","op":{},"value":""})"), "invalid value: map, expected map with a single key"},
      {in_list(R"({"field":"body","op":{"eq":1},"value":""})"), "invalid type: integer `1`, expected unit"},
      {in_list(R"({"field":"body","op":{"eq":{"a":1}},"value":""})"), "invalid type: map, expected unit"},
      {in_list(R"({"field":"response_source","op":"eq","value":"upstream"})"),
       "unknown variant `upstream`, expected `local` or `remote`"},
      {in_list(R"({"field":"response_source","op":"eq","value":0})"),
       "invalid type: integer `0`, expected string or map"},
      {in_list(R"({"field":"response_source","op":"eq","value":{"local":1}})"),
       "invalid type: integer `1`, expected unit"},
      // The status value is a signed 32-bit integer.
      {in_list(R"({"field":"status","op":"eq","value":2147483648})"),
       "invalid value: integer `2147483648`, expected i32"},
      {in_list(R"({"field":"status","op":"eq","value":-2147483649})"),
       "invalid value: integer `-2147483649`, expected i32"},
      {in_list(R"({"field":"status","op":"eq","value":200.5})"), "invalid type: floating point `200.5`, expected i32"},
      {in_list(R"({"field":"status","op":"eq","value":404.0})"), "invalid type: floating point `404.0`, expected i32"},
      {in_list(R"({"field":"status","op":"eq","value":"200"})"), "invalid type: string \"200\", expected i32"},
      {in_list(R"({"field":"status","op":"eq","value":null})"), "invalid type: null, expected i32"},
      // Texts.
      {in_list(R"({"field":"header","key":5,"op":"eq"})"), "invalid type: integer `5`, expected a string"},
      {in_list(R"({"field":"header","key":"X","op":"eq","value":5})"), "invalid type: integer `5`, expected a string"},
      {in_list(R"({"field":"content_type","op":"eq","value":null})"), "invalid type: null, expected a string"},
      {in_list(R"({"field":"body","op":"eq","value":true})"), "invalid type: boolean `true`, expected a string"},
      // Array forms: every key is needed, n counts the elements after the word.
      {in_list(R"(["status"])"),
       "invalid length 0, expected struct variant ResponseConditionConfig::Status with 2 elements"},
      {in_list(R"(["status","eq"])"),
       "invalid length 1, expected struct variant ResponseConditionConfig::Status with 2 elements"},
      {in_list(R"(["header","X-A","exists"])"),
       "invalid length 2, expected struct variant ResponseConditionConfig::Header with 3 elements"},
      {in_list(R"(["content_type","eq"])"),
       "invalid length 1, expected struct variant ResponseConditionConfig::ContentType with 2 elements"},
      {in_list(R"(["body"])"), "invalid length 0, expected struct variant ResponseConditionConfig::Body with 2 elements"},
      {in_list(R"(["response_source","eq"])"),
       "invalid length 1, expected struct variant ResponseConditionConfig::ResponseSource with 2 elements"},
      {in_list(R"(["status","eq",1,2])"), "invalid length 3, expected 2 elements in sequence"},
      {in_list(R"(["header","X","eq",null,1])"), "invalid length 4, expected 3 elements in sequence"},
      // The first failing condition ends the read.
      {in_list(R"({"field":"status","op":"eq","value":1},{"field":"body"},{"field":"x"})"), "missing field `op`"},
  });
}

// ---- Breakpoint condition group -------------------------------------------------

// The group is read from the breakpoint action's buffered body.
BreakpointConditionGroup group_of(std::string_view text) {
  const auto action = read<RuleActionConfig>(breakpoint_with(text));
  const auto* bp = std::get_if<RuleActionConfig::Breakpoint>(&action);
  if (bp == nullptr || !bp->condition) {
    ADD_FAILURE() << text;
    return {};
  }
  return *bp->condition;
}

TEST(BreakpointConditionGroupTest, GoldenEveryOperator) {
  using O = BreakpointOperator;
  const BreakpointConditionGroup group{
      "Or",
      {{"method", O::Eq, "GET"}, {"url", O::NotEq, "http://a.test/"}, {"header:x-a", O::Contains, "b"},
       {"body", O::NotContains, ""}, {"status", O::Gt, "499"}, {"status", O::Gte, "500"}, {"size", O::Lt, "1"},
       {"size", O::Lte, "2"}, {"header:X-B", O::Exists, ""}}};
  const std::string text =
      R"({"logic":"Or","conditions":[{"field":"method","operator":"eq","value":"GET"},)"
      R"({"field":"url","operator":"not_eq","value":"http://a.test/"},)"
      R"({"field":"header:x-a","operator":"contains","value":"b"},)"
      R"({"field":"body","operator":"not_contains","value":""},{"field":"status","operator":"gt","value":"499"},)"
      R"({"field":"status","operator":"gte","value":"500"},{"field":"size","operator":"lt","value":"1"},)"
      R"({"field":"size","operator":"lte","value":"2"},{"field":"header:X-B","operator":"exists","value":""}]})";
  EXPECT_EQ(json::to_json(group), text);
  EXPECT_EQ(group_of(text), group);

  // Minimal forms: no logic and no conditions; a condition without `value` has "".
  expect_golden(BreakpointConditionGroup{}, R"({"logic":null,"conditions":[]})");
  for (const char* in : {"{}", "[]", "[null]", "[null,[]]", R"({"logic":null,"x":1})"}) {
    EXPECT_EQ(group_of(in), BreakpointConditionGroup{}) << in;
  }
  const BreakpointConditionGroup one{std::nullopt, {{"status", O::Gte, ""}}};
  for (const char* in : {R"({"conditions":[{"field":"status","operator":"gte"}]})",
                         R"([null,[["status","gte"]]])", R"({"conditions":[["status",{"gte":{}}]]})"}) {
    EXPECT_EQ(group_of(in), one) << in;
  }
  EXPECT_EQ(json::to_json(one), R"({"logic":null,"conditions":[{"field":"status","operator":"gte","value":""}]})");
  // Free-text logic is kept as written.
  for (const char* logic : {"OR", "and", "", "any"}) {
    EXPECT_EQ(group_of(std::string(R"({"logic":")") + logic + "\"}").logic, logic);
  }
}

TEST(BreakpointConditionGroupTest, ReaderErrors) {
  const auto with_condition = [](std::string_view condition) {
    return breakpoint_with(std::string(R"({"conditions":[)") + std::string(condition) + "]}");
  };
  const std::string operators =
      "expected one of `eq`, `not_eq`, `contains`, `not_contains`, `gt`, `gte`, `lt`, `lte`, `exists`";
  expect_errors<RuleActionConfig>({
      {breakpoint_with("null"), "<ok>"},
      {breakpoint_with("5"), "invalid type: integer `5`, expected struct BreakpointConditionGroup"},
      {breakpoint_with(R"("or")"), "invalid type: string \"or\", expected struct BreakpointConditionGroup"},
      {breakpoint_with(R"(["or",[],1])"), "invalid length 3, expected 2 elements in sequence"},
      {breakpoint_with(R"({"logic":5})"), "invalid type: integer `5`, expected a string"},
      {breakpoint_with(R"({"conditions":null})"), "invalid type: null, expected a sequence"},
      {breakpoint_with(R"({"conditions":{}})"), "invalid type: map, expected a sequence"},
      // Conditions.
      {with_condition("null"), "invalid type: null, expected struct BreakpointCondition"},
      {with_condition("5"), "invalid type: integer `5`, expected struct BreakpointCondition"},
      {with_condition("{}"), "missing field `field`"},
      {with_condition(R"({"operator":"eq"})"), "missing field `field`"},
      {with_condition(R"({"field":"status"})"), "missing field `operator`"},
      {with_condition(R"({"field":null,"operator":"eq"})"), "invalid type: null, expected a string"},
      {with_condition(R"({"field":1,"operator":"eq"})"), "invalid type: integer `1`, expected a string"},
      {with_condition(R"({"field":"f","operator":"eq","value":null})"), "invalid type: null, expected a string"},
      {with_condition(R"({"field":"f","operator":"gte","value":500})"),
       "invalid type: integer `500`, expected a string"},
      {with_condition(R"({"field":"f","operator":"neq"})"), "unknown variant `neq`, " + operators},
      {with_condition(R"({"field":"f","operator":"equals"})"), "unknown variant `equals`, " + operators},
      {with_condition(R"({"field":"f","operator":"regex"})"), "unknown variant `regex`, " + operators},
      {with_condition(R"({"field":"f","operator":"EQ"})"), "unknown variant `EQ`, " + operators},
      {with_condition(R"({"field":"f","operator":{"eq":null}})"), "<ok>"},
      {with_condition(R"({"field":"f","operator":{"eq":1}})"), "invalid type: integer `1`, expected unit"},
      {with_condition(R"({"field":"f","operator":{}})"), "invalid value: map, expected map with a single key"},
      {with_condition(R"({"field":"f","operator":3})"), "invalid type: integer `3`, expected string or map"},
      {with_condition(R"({"field":"f","operator":null})"), "invalid type: null, expected string or map"},
      // Array forms of a condition: `value` may be left off.
      {with_condition("[]"), "invalid length 0, expected struct BreakpointCondition with 3 elements"},
      {with_condition(R"(["f"])"), "invalid length 1, expected struct BreakpointCondition with 3 elements"},
      {with_condition(R"(["f","eq","v"])"), "<ok>"},
      {with_condition(R"(["f","eq","v",1])"), "invalid length 4, expected 3 elements in sequence"},
      // The first failing condition ends the read.
      {with_condition(R"({"field":"a","operator":"eq"},{"operator":"eq"},{"field":"b"})"), "missing field `field`"},
  });
}

}  // namespace
}  // namespace vantrel::rules
