// The JSON form of rule actions, delays, speed limits and the stored rate
// limits: what each variant writes, what it reads back, and every refusal.
#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rules/forward_config.hpp"
#include "rules/speed_limits.hpp"
#include "support/json_helpers.hpp"

namespace vantrel::rules {
namespace {

namespace json = utils::json;

using testing_support::expect_round_trip;
using testing_support::j;
using testing_support::read;
using testing_support::read_error;

struct ErrorCase {
  const char* input;
  const char* error;
};

template <class T>
void expect_errors(std::span<const ErrorCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(read_error<T>(c.input), c.error) << c.input;
}

// The array form of a written action: the tag, then the values in key order.
json::Value as_array_form(const json::Value& object) {
  json::Value array = json::Value::array();
  for (const auto& [key, value] : object.items()) array.push_back(value);
  return array;
}

RuleActionConfig::Forward full_forward() {
  return {.id = "f1",
          .enabled = true,
          .sub_type = "service",
          .target = "http://127.0.0.1:9/x",
          .file_path = "/tmp/a",
          .mime_type = "text/plain",
          .content = "a\"b\n",
          .headers = StringMap{{"X-A", "1"}, {"X-B", "2"}},
          .status_code = 201,
          .missing_status_code = 404,
          .follow_redirects = false,
          .timeout_ms = 4294967295u,
          .protocol = "https"};
}

TEST(RuleActionFormatTest, EveryVariantFullyPopulatedWritesItsGoldenText) {
  struct Golden {
    RuleActionConfig action;
    const char* text;
  };
  const Golden goldens[] = {
      {full_forward(),
       R"({"type":"forward","id":"f1","enabled":true,"subType":"service","target":"http://127.0.0.1:9/x",)"
       R"("filePath":"/tmp/a","mimeType":"text/plain","content":"a\"b\n","headers":{"X-A":"1","X-B":"2"},)"
       R"("statusCode":201,"missingStatusCode":404,"followRedirects":false,"timeoutMs":4294967295,)"
       R"("protocol":"https"})"},
      {RuleActionConfig::ModifyRequest{
           {ModifyRequestConfig{"m1", false, {request_op::RewriteRequestTarget{"POST", "/p"}}}}},
       R"({"type":"modify_request","id":"m1","enabled":false,)"
       R"("operations":[{"type":"rewrite_request_target","method":"POST","url":"/p"}]})"},
      {RuleActionConfig::ModifyResponse{
           {ModifyResponseConfig{"m2", true, {response_op::RewriteResponseStatus{404, std::nullopt}}}}},
       R"({"type":"modify_response","id":"m2","enabled":true,)"
       R"("operations":[{"type":"rewrite_response_status","statusCode":404,"statusMessage":null}]})"},
      {RuleActionConfig::Reject{"r1", true, RejectModeConfig::NetworkError, 403, "no"},
       R"({"type":"reject","id":"r1","enabled":true,"mode":"network_error","status":403,"reason":"no"})"},
      {RuleActionConfig::RateLimit{"l1", false, RateLimitModeConfig::Offline, SpeedLimitConfig{100, 200},
                                   SpeedLimitConfig{0, std::nullopt}},
       R"({"type":"rate_limit","id":"l1","enabled":false,"mode":"offline",)"
       R"("requestSpeed":{"max":100,"burst":200},"responseSpeed":{"max":0,"burst":null}})"},
      {RuleActionConfig::DelayRequest{"d1", true, DelayMsConfig::Fixed{{250}}},
       R"({"type":"delay_request","id":"d1","enabled":true,"delayMs":250})"},
      {RuleActionConfig::DelayResponse{"d2", false, DelayMsConfig::Range{100, 500}},
       R"({"type":"delay_response","id":"d2","enabled":false,"delayMs":{"min":100,"max":500}})"},
      {RuleActionConfig::SelectUpstreamProxy{"p1", true, ProxyType::Https, "127.0.0.1", 65535,
                                             ProxyAuth{"u", "p"}, true},
       R"({"type":"select_upstream_proxy","id":"p1","enabled":true,"proxyType":"Https","host":"127.0.0.1",)"
       R"("port":65535,"auth":{"username":"u","password":"p"},"tlsInsecure":true})"},
      {RuleActionConfig::DnsResolve{"n1", true, DnsResolveMode::Custom, "127.0.0.2"},
       R"({"type":"dns_resolve","id":"n1","enabled":true,"mode":"custom","ip":"127.0.0.2"})"},
      {RuleActionConfig::Breakpoint{
           "b1", true, BreakpointMode::Both, 30,
           BreakpointConditionGroup{"or", {BreakpointCondition{"status", BreakpointOperator::Gte, "500"}}}, -5,
           "errors"},
       R"({"type":"breakpoint","id":"b1","enabled":true,"mode":"both","timeoutSec":30,)"
       R"("condition":{"logic":"or","conditions":[{"field":"status","operator":"gte","value":"500"}]},)"
       R"("priority":-5,"preset":"errors"})"},
  };
  std::set<std::size_t> variants;
  for (const auto& g : goldens) {
    variants.insert(g.action.index());
    EXPECT_EQ(json::to_json(g.action), g.text);
    EXPECT_EQ(read<RuleActionConfig>(g.text), g.action) << g.text;
    // The same values by position read the same action.
    const json::Value array = as_array_form(j(g.text));
    auto from_array = json::from_value<RuleActionConfig>(array);
    ASSERT_TRUE(from_array) << array.dump() << ": " << from_array.error();
    EXPECT_EQ(*from_array, g.action) << array.dump();
  }
  EXPECT_EQ(variants.size(), std::variant_size_v<RuleActionConfig::variant>);
}

TEST(RuleActionFormatTest, MinimalFormsTakeTheirDefaults) {
  struct Case {
    const char* input;
    const char* written;
  };
  const Case cases[] = {
      {R"({"subType":"content","type":"forward","content":"hi"})",
       R"({"type":"forward","id":null,"enabled":null,"subType":"content","target":null,"filePath":null,)"
       R"("mimeType":null,"content":"hi","headers":null,"statusCode":null,"missingStatusCode":null,)"
       R"("followRedirects":null,"timeoutMs":null,"protocol":null})"},
      // A sub-type the engine does not act on is kept; unknown keys are dropped.
      {R"({"type":"forward","subType":"redirect","color":"red","Enabled":false,"statusCode":null})",
       R"({"type":"forward","id":null,"enabled":null,"subType":"redirect","target":null,"filePath":null,)"
       R"("mimeType":null,"content":null,"headers":null,"statusCode":null,"missingStatusCode":null,)"
       R"("followRedirects":null,"timeoutMs":null,"protocol":null})"},
      {R"({"type":"modify_request"})", R"({"type":"modify_request","id":null,"enabled":null,"operations":[]})"},
      {R"({"type":"modify_response","id":"m","enabled":false,"operations":[{"type":"set_response_headers","entries":[]}]})",
       R"({"type":"modify_response","id":"m","enabled":false,"operations":[{"type":"set_response_headers","entries":[]}]})"},
      {R"({"type":"reject","status":403})",
       R"({"type":"reject","id":null,"enabled":null,"mode":"response","status":403,"reason":null})"},
      {R"({"status":0,"type":"reject","mode":{"network_error":{}}})",
       R"({"type":"reject","id":null,"enabled":null,"mode":"network_error","status":0,"reason":null})"},
      {R"({"type":"rate_limit"})",
       R"({"type":"rate_limit","id":null,"enabled":null,"mode":"throttle","requestSpeed":null,"responseSpeed":null})"},
      {R"({"type":"rate_limit","mode":{"offline":null},"requestSpeed":[100,null],"responseSpeed":{"max":1,"x":2}})",
       R"({"type":"rate_limit","id":null,"enabled":null,"mode":"offline","requestSpeed":{"max":100,"burst":null},)"
       R"("responseSpeed":{"max":1,"burst":null}})"},
      {R"({"type":"delay_request","delayMs":250})", R"({"type":"delay_request","id":null,"enabled":null,"delayMs":250})"},
      {R"({"type":"delay_response","delayMs":{"min":1,"max":2}})",
       R"({"type":"delay_response","id":null,"enabled":null,"delayMs":{"min":1,"max":2}})"},
      {R"({"type":"select_upstream_proxy","proxyType":"Socks5","host":"p","port":1080,"tlsinsecure":true})",
       R"({"type":"select_upstream_proxy","id":null,"enabled":null,"proxyType":"Socks5","host":"p","port":1080,)"
       R"("auth":null,"tlsInsecure":false})"},
      {R"({"type":"select_upstream_proxy","proxyType":{"Https":{}},"host":"","port":0,"auth":null})",
       R"({"type":"select_upstream_proxy","id":null,"enabled":null,"proxyType":"Https","host":"","port":0,)"
       R"("auth":null,"tlsInsecure":false})"},
      {R"({"type":"dns_resolve"})", R"({"type":"dns_resolve","id":null,"enabled":null,"mode":"default","ip":null})"},
      {R"({"type":"dns_resolve","ip":"not an address","note":1,"mode":{"custom":null}})",
       R"({"type":"dns_resolve","id":null,"enabled":null,"mode":"custom","ip":"not an address"})"},
      {R"({"type":"breakpoint","mode":"request"})",
       R"({"type":"breakpoint","id":null,"enabled":null,"mode":"request","timeoutSec":null,"condition":null,)"
       R"("priority":null,"preset":null})"},
      {R"({"type":"breakpoint","mode":{"both":{}},"condition":{},"timeoutSec":65535,"priority":-2147483648})",
       R"({"type":"breakpoint","id":null,"enabled":null,"mode":"both","timeoutSec":65535,)"
       R"("condition":{"logic":null,"conditions":[]},"priority":-2147483648,"preset":null})"},
      // Array forms after the tag: only `enabled` and defaulted keys may be cut off.
      {R"(["forward",null,null,"content",null,null,null,"hi",null,null,null,null,null,null])",
       R"({"type":"forward","id":null,"enabled":null,"subType":"content","target":null,"filePath":null,)"
       R"("mimeType":null,"content":"hi","headers":null,"statusCode":null,"missingStatusCode":null,)"
       R"("followRedirects":null,"timeoutMs":null,"protocol":null})"},
      {R"(["modify_request",null])", R"({"type":"modify_request","id":null,"enabled":null,"operations":[]})"},
      {R"(["modify_response","m1",true])", R"({"type":"modify_response","id":"m1","enabled":true,"operations":[]})"},
      {R"(["reject","r1",null,"response",403,null])",
       R"({"type":"reject","id":"r1","enabled":null,"mode":"response","status":403,"reason":null})"},
      {R"(["rate_limit",null,false,"throttle",null,[5,6]])",
       R"({"type":"rate_limit","id":null,"enabled":false,"mode":"throttle","requestSpeed":null,)"
       R"("responseSpeed":{"max":5,"burst":6}})"},
      {R"(["delay_request","d1",true,250])", R"({"type":"delay_request","id":"d1","enabled":true,"delayMs":250})"},
      {R"(["select_upstream_proxy",null,null,"Http","h",8080,["u","p"]])",
       R"({"type":"select_upstream_proxy","id":null,"enabled":null,"proxyType":"Http","host":"h","port":8080,)"
       R"("auth":{"username":"u","password":"p"},"tlsInsecure":false})"},
      {R"(["dns_resolve",null,null,"custom",null])",
       R"({"type":"dns_resolve","id":null,"enabled":null,"mode":"custom","ip":null})"},
      {R"(["breakpoint",null,null,"response",null,null,null,null])",
       R"({"type":"breakpoint","id":null,"enabled":null,"mode":"response","timeoutSec":null,"condition":null,)"
       R"("priority":null,"preset":null})"},
      // Tags inside the action's body may name their variant by index; the
      // writer gives the word back.
      {R"({"type":"modify_request","operations":[[0,null,"/p"],{"type":6,"find":"a","replace":"b"}]})",
       R"({"type":"modify_request","id":null,"enabled":null,"operations":[)"
       R"({"type":"rewrite_request_target","method":null,"url":"/p"},)"
       R"({"type":"text_replace_request_body","find":"a","replace":"b","useRegex":null,"replaceAll":null}]})"},
      {R"({"type":"modify_response","operations":[{"type":0,"statusCode":500}]})",
       R"({"type":"modify_response","id":null,"enabled":null,"operations":[)"
       R"({"type":"rewrite_response_status","statusCode":500,"statusMessage":null}]})"},
  };
  for (const auto& c : cases) expect_round_trip<RuleActionConfig>(c.input, c.written);

  // A six-element upstream-proxy body leaves `tlsInsecure` false.
  const auto proxy = read<RuleActionConfig>(R"(["select_upstream_proxy","p",true,"Socks5","h",1080,null])");
  EXPECT_FALSE(std::get<RuleActionConfig::SelectUpstreamProxy>(proxy).tls_insecure);
}

TEST(RuleActionFormatTest, CommonKeys) {
  const auto forward = read<RuleActionConfig>(R"({"type":"forward","subType":"Content","id":"f1"})");
  EXPECT_EQ(forward.type_name(), "forward");
  EXPECT_EQ(forward.id(), "f1");
  EXPECT_TRUE(forward.is_enabled());
  EXPECT_EQ(std::get<RuleActionConfig::Forward>(forward).sub_type, "Content");

  const auto modify = read<RuleActionConfig>(R"({"type":"modify_response","id":"m","enabled":false})");
  EXPECT_EQ(modify.type_name(), "modify_response");
  EXPECT_EQ(modify.id(), "m");
  EXPECT_FALSE(modify.is_enabled());

  const auto breakpoint = read<RuleActionConfig>(R"({"type":"breakpoint","mode":"request","enabled":null})");
  EXPECT_EQ(breakpoint.type_name(), "breakpoint");
  EXPECT_FALSE(breakpoint.id());
  EXPECT_FALSE(breakpoint.enabled());
  EXPECT_TRUE(breakpoint.is_enabled());
}

TEST(RuleActionFormatTest, UnreadableActions) {
  constexpr const char* kTen =
      "`forward`, `modify_request`, `modify_response`, `reject`, `rate_limit`, `delay_request`, `delay_response`, "
      "`select_upstream_proxy`, `dns_resolve`, `breakpoint`";
  const std::string forward_word = std::string("unknown variant `Forward`, expected one of ") + kTen;
  const std::string nope_word = std::string("unknown variant `nope`, expected one of ") + kTen;
  const ErrorCase cases[] = {
      // The envelope. A tag read straight from the document must be a string.
      {R"({"subType":"content"})", "missing field `type`"},
      {R"({"type":"Forward"})", forward_word.c_str()},
      {R"({"subType":1,"type":"nope"})", nope_word.c_str()},
      {R"({"type":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"([3,null,null,"response",403,null])", "invalid type: integer `3`, expected variant identifier"},
      {R"("forward")", "invalid type: string \"forward\", expected internally tagged enum RuleActionConfig"},
      {"null", "invalid type: null, expected internally tagged enum RuleActionConfig"},
      {"5", "invalid type: integer `5`, expected internally tagged enum RuleActionConfig"},
      {R"([])", "missing field `type`"},
      // forward
      {R"(["forward"])", "invalid length 0, expected struct variant RuleActionConfig::Forward with 13 elements"},
      {R"(["forward",null])", "invalid length 2, expected struct variant RuleActionConfig::Forward with 13 elements"},
      {R"(["forward",null,null,"content",null,null,null,"hi",null,null,null,null,null])",
       "invalid length 12, expected struct variant RuleActionConfig::Forward with 13 elements"},
      {R"(["forward",null,null,"content",null,null,null,"hi",null,null,null,null,null,null,null])",
       "invalid length 14, expected 13 elements in sequence"},
      {R"({"type":"forward","subType":null})", "invalid type: null, expected a string"},
      {R"({"type":"forward","subType":"content","id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"forward","subType":"content","enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"forward","subType":"content","statusCode":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"type":"forward","subType":"content","missingStatusCode":-1})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"type":"forward","subType":"service","timeoutMs":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"forward","subType":"service","timeoutMs":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"forward","subType":"service","timeoutMs":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"forward","subType":"content","statusCode":200.0})",
       "invalid type: floating point `200.0`, expected u16"},
      {R"({"type":"forward","subType":"service","followRedirects":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"forward","subType":"content","headers":{"X-A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"forward","subType":"content","headers":[]})", "invalid type: sequence, expected a map"},
      // modify_request / modify_response: the containers
      {R"(["modify_request"])", "invalid length 0, expected struct ModifyRequestConfig with 3 elements"},
      {R"(["modify_response"])", "invalid length 0, expected struct ModifyResponseConfig with 3 elements"},
      {R"(["modify_response",null,null,[],1])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"modify_request","operations":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"modify_request","operations":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"modify_request","enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"modify_request","operations":[{"type":7}]})",
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"({"type":"modify_request","operations":[{"type":-1}]})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"modify_request","operations":[{"type":"rewrite_response_status"}]})",
       "unknown variant `rewrite_response_status`, expected one of `rewrite_request_target`, `set_request_headers`, "
       "`remove_request_headers`, `rename_request_headers`, `replace_request_body`, `patch_json_request_body`, "
       "`text_replace_request_body`"},
      // reject
      {R"({"type":"reject","mode":"network_error"})", "missing field `status`"},
      {R"({"type":"reject","status":null})", "invalid type: null, expected u16"},
      {R"({"type":"reject","status":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"reject","status":-403})", "invalid value: integer `-403`, expected u16"},
      {R"({"type":"reject","status":403.0})", "invalid type: floating point `403.0`, expected u16"},
      {R"({"type":"reject","status":"403"})", "invalid type: string \"403\", expected u16"},
      {R"({"type":"reject","mode":null,"status":1})", "invalid type: null, expected string or map"},
      {R"({"type":"reject","mode":1,"status":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"type":"reject","mode":"Response","status":1})",
       "unknown variant `Response`, expected `response` or `network_error`"},
      {R"({"type":"reject","mode":{"network_error":1},"status":1})", "invalid type: integer `1`, expected unit"},
      {R"({"type":"reject","mode":{"nope":1},"status":1})",
       "unknown variant `nope`, expected `response` or `network_error`"},
      {R"({"type":"reject","mode":{},"status":1})", "invalid value: map, expected map with a single key"},
      {R"({"type":"reject","mode":{"response":null,"network_error":null},"status":1})",
       "invalid value: map, expected map with a single key"},
      {R"(["reject"])", "invalid length 0, expected struct variant RuleActionConfig::Reject with 5 elements"},
      {R"(["reject",null])", "invalid length 3, expected struct variant RuleActionConfig::Reject with 5 elements"},
      {R"(["reject",null,null,"response"])",
       "invalid length 3, expected struct variant RuleActionConfig::Reject with 5 elements"},
      {R"(["reject",null,null,"response",403])",
       "invalid length 4, expected struct variant RuleActionConfig::Reject with 5 elements"},
      {R"(["reject",null,null,"response",403,null,1])", "invalid length 6, expected 5 elements in sequence"},
      // rate_limit
      {R"({"type":"rate_limit","mode":"slow"})", "unknown variant `slow`, expected `throttle` or `offline`"},
      {R"({"type":"rate_limit","mode":null})", "invalid type: null, expected string or map"},
      {R"({"type":"rate_limit","mode":{"offline":0}})", "invalid type: integer `0`, expected unit"},
      {R"({"type":"rate_limit","requestSpeed":{}})", "missing field `max`"},
      {R"({"type":"rate_limit","requestSpeed":{"burst":1}})", "missing field `max`"},
      {R"({"type":"rate_limit","requestSpeed":[]})", "invalid length 0, expected struct SpeedLimitConfig with 2 elements"},
      {R"({"type":"rate_limit","requestSpeed":[1]})", "invalid length 1, expected struct SpeedLimitConfig with 2 elements"},
      {R"({"type":"rate_limit","responseSpeed":[1,2,3]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"rate_limit","responseSpeed":5})", "invalid type: integer `5`, expected struct SpeedLimitConfig"},
      {R"({"type":"rate_limit","requestSpeed":{"max":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"rate_limit","requestSpeed":{"max":1,"burst":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"rate_limit","requestSpeed":{"max":1.5}})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"rate_limit","requestSpeed":{"max":null}})", "invalid type: null, expected u32"},
      {R"(["rate_limit"])", "invalid length 0, expected struct variant RuleActionConfig::RateLimit with 5 elements"},
      {R"(["rate_limit",null,null,"throttle"])",
       "invalid length 3, expected struct variant RuleActionConfig::RateLimit with 5 elements"},
      {R"(["rate_limit",null,null,"throttle",null])",
       "invalid length 4, expected struct variant RuleActionConfig::RateLimit with 5 elements"},
      // delay_request / delay_response
      {R"({"type":"delay_request"})", "missing field `delayMs`"},
      {R"({"type":"delay_request","delayms":5})", "missing field `delayMs`"},
      {R"({"type":"delay_request","delayMs":null})", "data did not match any variant of untagged enum DelayMsConfig"},
      {R"({"type":"delay_request","delayMs":[100,200]})",
       "data did not match any variant of untagged enum DelayMsConfig"},
      {R"({"type":"delay_response","delayMs":{"min":1}})",
       "data did not match any variant of untagged enum DelayMsConfig"},
      {R"(["delay_request"])", "invalid length 0, expected struct variant RuleActionConfig::DelayRequest with 3 elements"},
      {R"(["delay_request",null])",
       "invalid length 2, expected struct variant RuleActionConfig::DelayRequest with 3 elements"},
      {R"(["delay_response","d1"])",
       "invalid length 2, expected struct variant RuleActionConfig::DelayResponse with 3 elements"},
      {R"(["delay_request","d1",true,250,1])", "invalid length 4, expected 3 elements in sequence"},
      // select_upstream_proxy: required keys settled in order after the walk
      {R"({"type":"select_upstream_proxy"})", "missing field `proxyType`"},
      {R"({"type":"select_upstream_proxy","port":1})", "missing field `proxyType`"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http"})", "missing field `host`"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h"})", "missing field `port`"},
      {R"({"type":"select_upstream_proxy","proxyType":null,"host":"h","port":1})",
       "invalid type: null, expected string or map"},
      {R"({"type":"select_upstream_proxy","proxyType":"http","host":"h","port":1})",
       "unknown variant `http`, expected one of `Http`, `Https`, `Socks5`"},
      {R"({"type":"select_upstream_proxy","proxyType":{"Https":true},"host":"h","port":1})",
       "invalid type: boolean `true`, expected unit"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":null,"port":1})",
       "invalid type: null, expected a string"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h","port":null})",
       "invalid type: null, expected u16"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h","port":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h","port":-1})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h","port":"8080"})",
       "invalid type: string \"8080\", expected u16"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h","port":8080.0})",
       "invalid type: floating point `8080.0`, expected u16"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h","port":1,"auth":{}})",
       "missing field `username`"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h","port":1,"auth":{"password":"p"}})",
       "missing field `username`"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h","port":1,"auth":{"username":"u"}})",
       "missing field `password`"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h","port":1,"auth":["u"]})",
       "invalid length 1, expected struct ProxyAuth with 2 elements"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h","port":1,"auth":["u","p","x"]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h","port":1,"auth":"u"})",
       "invalid type: string \"u\", expected struct ProxyAuth"},
      {R"({"type":"select_upstream_proxy","proxyType":"Http","host":"h","port":1,"tlsInsecure":null})",
       "invalid type: null, expected a boolean"},
      {R"(["select_upstream_proxy"])",
       "invalid length 0, expected struct variant RuleActionConfig::SelectUpstreamProxy with 7 elements"},
      {R"(["select_upstream_proxy",null])",
       "invalid length 2, expected struct variant RuleActionConfig::SelectUpstreamProxy with 7 elements"},
      {R"(["select_upstream_proxy",null,null,"Http","h",1080])",
       "invalid length 5, expected struct variant RuleActionConfig::SelectUpstreamProxy with 7 elements"},
      {R"(["select_upstream_proxy",null,null,"Http","h",1080,null,false,1])",
       "invalid length 8, expected 7 elements in sequence"},
      // dns_resolve
      {R"({"type":"dns_resolve","mode":"Custom"})", "unknown variant `Custom`, expected `default` or `custom`"},
      {R"({"type":"dns_resolve","mode":null})", "invalid type: null, expected string or map"},
      {R"({"type":"dns_resolve","mode":0})", "invalid type: integer `0`, expected string or map"},
      {R"({"type":"dns_resolve","ip":1})", "invalid type: integer `1`, expected a string"},
      {R"(["dns_resolve"])", "invalid length 0, expected struct variant RuleActionConfig::DnsResolve with 4 elements"},
      {R"(["dns_resolve",null])",
       "invalid length 3, expected struct variant RuleActionConfig::DnsResolve with 4 elements"},
      {R"(["dns_resolve",null,null,"custom"])",
       "invalid length 3, expected struct variant RuleActionConfig::DnsResolve with 4 elements"},
      {R"(["dns_resolve",null,null,"custom",null,1])", "invalid length 5, expected 4 elements in sequence"},
      // breakpoint
      {R"({"type":"breakpoint"})", "missing field `mode`"},
      {R"({"type":"breakpoint","mode":null})", "invalid type: null, expected string or map"},
      {R"({"type":"breakpoint","mode":"Request"})",
       "unknown variant `Request`, expected one of `request`, `response`, `both`"},
      {R"({"type":"breakpoint","mode":"request","timeoutSec":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"breakpoint","mode":"request","timeoutSec":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"breakpoint","mode":"request","timeoutSec":30.5})",
       "invalid type: floating point `30.5`, expected u16"},
      {R"({"type":"breakpoint","mode":"request","priority":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"breakpoint","mode":"request","priority":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"type":"breakpoint","mode":"request","priority":"1"})", "invalid type: string \"1\", expected i32"},
      {R"({"type":"breakpoint","mode":"request","preset":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"type":"breakpoint","mode":"request","condition":5})",
       "invalid type: integer `5`, expected struct BreakpointConditionGroup"},
      {R"({"type":"breakpoint","mode":"request","condition":{"conditions":null}})",
       "invalid type: null, expected a sequence"},
      {R"(["breakpoint"])", "invalid length 0, expected struct variant RuleActionConfig::Breakpoint with 7 elements"},
      {R"(["breakpoint","b1"])",
       "invalid length 2, expected struct variant RuleActionConfig::Breakpoint with 7 elements"},
      {R"(["breakpoint",null,null,"both"])",
       "invalid length 3, expected struct variant RuleActionConfig::Breakpoint with 7 elements"},
      {R"(["breakpoint",null,null,"both",null,null,null])",
       "invalid length 6, expected struct variant RuleActionConfig::Breakpoint with 7 elements"},
      {R"(["breakpoint",null,null,"both",null,null,null,null,null])",
       "invalid length 8, expected 7 elements in sequence"},
  };
  expect_errors<RuleActionConfig>(cases);
}

TEST(RuleActionFormatTest, FailingActionFailsTheRuleWithItsOwnMessage) {
  EXPECT_EQ(read_error<std::vector<ForwardRuleConfig>>(
                R"([{"id":"a","description":"","enabled":true},)"
                R"({"id":"b","description":"","enabled":true,"actions":[)"
                R"({"type":"reject","status":1},{"type":"dns_resolve"},{"type":"delay","delayMs":5}]}])"),
            "unknown variant `delay`, expected one of `forward`, `modify_request`, `modify_response`, `reject`, "
            "`rate_limit`, `delay_request`, `delay_response`, `select_upstream_proxy`, `dns_resolve`, `breakpoint`");
}

TEST(DelayMsConfigTest, ReadsFixedBeforeRange) {
  struct Case {
    const char* input;
    const char* result;  // the written form, or the error text
  };
  const Case cases[] = {
      {"250", "250"},
      {"0", "0"},
      {"4294967295", "4294967295"},
      {R"({"min":100,"max":200,"note":1})", R"({"min":100,"max":200})"},
      {R"({"max":200,"min":300})", R"({"min":300,"max":200})"},
      {R"({"min":4294967295,"max":0})", R"({"min":4294967295,"max":0})"},
      // A range is an object only.
      {R"([5,6])", "data did not match any variant of untagged enum DelayMsConfig"},
      {"4294967296", "data did not match any variant of untagged enum DelayMsConfig"},
      {"-1", "data did not match any variant of untagged enum DelayMsConfig"},
      {"250.0", "data did not match any variant of untagged enum DelayMsConfig"},
      {"1.5", "data did not match any variant of untagged enum DelayMsConfig"},
      {R"("250")", "data did not match any variant of untagged enum DelayMsConfig"},
      {"true", "data did not match any variant of untagged enum DelayMsConfig"},
      {"null", "data did not match any variant of untagged enum DelayMsConfig"},
      {R"({"min":100})", "data did not match any variant of untagged enum DelayMsConfig"},
      {R"({"min":100,"max":-1})", "data did not match any variant of untagged enum DelayMsConfig"},
      {R"({"min":null,"max":1})", "data did not match any variant of untagged enum DelayMsConfig"},
  };
  for (const auto& c : cases) {
    auto r = json::from_value<DelayMsConfig>(j(c.input));
    EXPECT_EQ(r ? json::to_json(*r) : r.error(), c.result) << c.input;
  }
  EXPECT_TRUE(std::holds_alternative<DelayMsConfig::Fixed>(read<DelayMsConfig>("250")));
  EXPECT_EQ(read<DelayMsConfig>(R"({"min":1,"max":2})"), DelayMsConfig(DelayMsConfig::Range{1, 2}));
}

TEST(DelayMsConfigTest, SampleStaysWithinInclusiveBounds) {
  EXPECT_EQ(DelayMsConfig(DelayMsConfig::Fixed{{250}}).sample_ms(), 250u);
  EXPECT_EQ(DelayMsConfig(DelayMsConfig::Range{100, 100}).sample_ms(), 100u);
  EXPECT_EQ(DelayMsConfig(DelayMsConfig::Range{4294967295u, 4294967295u}).sample_ms(), 4294967295u);

  // Both ends are reachable; bounds stored the wrong way round act as swapped.
  for (const auto range : {DelayMsConfig::Range{0, 1}, DelayMsConfig::Range{1, 0}}) {
    std::set<std::uint32_t> seen;
    const DelayMsConfig delay(range);
    for (int i = 0; i < 1000 && seen.size() < 2; ++i) seen.insert(delay.sample_ms());
    EXPECT_EQ(seen, (std::set<std::uint32_t>{0, 1}));
  }
  const DelayMsConfig reversed(DelayMsConfig::Range{300, 200});
  for (int i = 0; i < 200; ++i) {
    const auto ms = reversed.sample_ms();
    EXPECT_GE(ms, 200u);
    EXPECT_LE(ms, 300u);
  }
  const DelayMsConfig full(DelayMsConfig::Range{0, 4294967295u});
  std::set<std::uint32_t> draws;
  for (int i = 0; i < 16; ++i) draws.insert(full.sample_ms());
  EXPECT_GT(draws.size(), 1u);
}

// `rateLimits` of the stored document, read from the value tree (not from a
// buffered action body, so surplus elements say "fewer elements in array").
TEST(RateLimitStoreFormatTest, GoldenAndMinimalForms) {
  const RateLimitStoreConfig full{SpeedLimitConfig{100, 4294967295u}, SpeedLimitConfig{0, std::nullopt}};
  const char* const full_text = R"({"requestSpeed":{"max":100,"burst":4294967295},"responseSpeed":{"max":0,"burst":null}})";
  EXPECT_EQ(json::to_json(full), full_text);
  EXPECT_EQ(read<RateLimitStoreConfig>(full_text), full);
  EXPECT_EQ(read<RateLimitStoreConfig>(R"([[100,4294967295],{"max":0}])"), full);

  struct Case {
    const char* input;
    const char* written;
  };
  const Case minimal[] = {
      {"{}", R"({"requestSpeed":null,"responseSpeed":null})"},
      {"[]", R"({"requestSpeed":null,"responseSpeed":null})"},
      {"[null]", R"({"requestSpeed":null,"responseSpeed":null})"},
      {R"({"requestSpeed":null,"responsespeed":{"max":1},"other":[1,{}]})",
       R"({"requestSpeed":null,"responseSpeed":null})"},
      {R"([{"max":7}])", R"({"requestSpeed":{"max":7,"burst":null},"responseSpeed":null})"},
      {R"({"responseSpeed":[8,null]})", R"({"requestSpeed":null,"responseSpeed":{"max":8,"burst":null}})"},
  };
  for (const auto& c : minimal) expect_round_trip<RateLimitStoreConfig>(c.input, c.written);
}

TEST(RateLimitStoreFormatTest, UnreadableSections) {
  const ErrorCase cases[] = {
      {"null", "invalid type: null, expected struct RateLimitStoreConfig"},
      {R"("x")", "invalid type: string \"x\", expected struct RateLimitStoreConfig"},
      {"[null,null,null]", "invalid length 3, expected fewer elements in array"},
      {R"({"requestSpeed":{}})", "missing field `max`"},
      {R"({"requestSpeed":{"burst":3}})", "missing field `max`"},
      {R"({"responseSpeed":[]})", "invalid length 0, expected struct SpeedLimitConfig with 2 elements"},
      {R"({"responseSpeed":[1]})", "invalid length 1, expected struct SpeedLimitConfig with 2 elements"},
      {R"({"responseSpeed":[1,2,3]})", "invalid length 3, expected fewer elements in array"},
      {R"({"requestSpeed":true})", "invalid type: boolean `true`, expected struct SpeedLimitConfig"},
      {R"({"requestSpeed":{"max":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"requestSpeed":{"max":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"requestSpeed":{"max":1.0}})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"requestSpeed":{"max":"1"}})", "invalid type: string \"1\", expected u32"},
      {R"({"requestSpeed":{"max":1,"burst":"2"}})", "invalid type: string \"2\", expected u32"},
      {R"({"requestSpeed":{"max":null}})", "invalid type: null, expected u32"},
  };
  expect_errors<RateLimitStoreConfig>(cases);
}

}  // namespace
}  // namespace vantrel::rules
