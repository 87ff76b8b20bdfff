#include "rules/rule_matcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json_helpers.hpp"
#include "support/log_capture.hpp"
#include "utils/process_registry.hpp"

// Counts the allocations of this thread while `t_counting` is set; every other
// allocation of the test binary passes straight to malloc.
namespace {
thread_local bool t_counting = false;
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// malloc and free on both sides, also as the sanitizers see them; every
// unaligned form is replaced so that none mixes with the library's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
void* counted_malloc(std::size_t size) noexcept {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* counted_new(std::size_t size) {
  if (void* p = counted_malloc(size)) return p;
  throw std::bad_alloc();
}
}  // namespace
void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vantrel::rules {
namespace {

using testing_support::read;

constexpr std::string_view kTarget = "vantrel_rules::forward_engine";

// A request as the engines hand it over, with the header map it views.
struct Request {
  std::string scheme = "https";
  std::string host = "api.example.com";
  std::string path = "/v1/users";
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> query;
  utils::HeaderMap headers;
  std::optional<std::uint16_t> port = 443;

  RuleRequestContext context() const {
    RuleRequestContext c;
    c.scheme = scheme;
    c.host = host;
    c.path = path;
    c.method = method;
    for (const auto& [k, v] : query) c.query.insert_or_assign(k, v);
    c.headers = RequestHeaders(headers);
    c.port = port;
    return c;
  }
};

ForwardRuleConfig rule_with(std::string_view match_json, bool enabled = true) {
  return read<ForwardRuleConfig>(std::string(R"({"id":"r1","description":"demo","enabled":)") +
                                 (enabled ? "true" : "false") + R"(,"match":)" + std::string(match_json) + "}");
}

TEST(PortMatcherTest, ShapeOfTheValueDecides) {
  struct Case {
    const char* config;
    std::uint16_t port;
    bool expected;
  };
  const Case cases[] = {
      {R"({"type":"single","value":443})", 443, true},
      {R"({"type":"single","value":443})", 444, false},
      // Two numbers are a range whatever the type says.
      {R"({"type":"list","value":[80,443]})", 100, true},
      {R"({"type":"range","value":[8000,9000]})", 8000, true},
      {R"({"type":"range","value":[8000,9000]})", 9000, true},
      {R"({"type":"range","value":[8000,9000]})", 9001, false},
      {R"({"type":"range","value":[9000,8000]})", 8500, false},
      {R"({"type":"single","value":[80,443,8080]})", 8080, true},
      {R"({"type":"list","value":[80,443,8080]})", 100, false},
      {R"({"type":"list","value":[]})", 80, false},
      {R"({"type":"range","value":443})", 443, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortMatcher::from_config(read<PortMatcherConfig>(c.config)).matches(c.port), c.expected)
        << c.config << " port " << c.port;
  }
  using utils::debug::to_string;
  EXPECT_EQ(to_string(PortMatcher(PortMatcher::Single{443})), "Single { value: 443 }");
  EXPECT_EQ(to_string(PortMatcher(PortMatcher::Range{8000, 9000})), "Range { start: 8000, end: 9000 }");
  EXPECT_EQ(to_string(PortMatcher(PortMatcher::List{{80, 443}})), "List { values: [80, 443] }");
}

TEST(MethodMatcherTest, IgnoresAsciiCaseOnly) {
  struct Case {
    const char* config;
    const char* method;
    bool expected;
  };
  const Case cases[] = {
      {R"({"type":"single","value":"get"})", "GET", true},
      {R"({"type":"single","value":"GET"})", "GETX", false},
      {R"({"type":"single","value":"list"})", "LIST", true},
      {R"({"type":"list","value":["GET","post"]})", "POST", true},
      {R"({"type":"list","value":["GET","POST"]})", "PUT", false},
      {R"({"type":"list","value":[]})", "GET", false},
      // The value decides: a string under type "list" is a single method.
      {R"({"type":"list","value":"delete"})", "DELETE", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MethodMatcher::from_config(read<MethodMatcherConfig>(c.config)).matches(c.method), c.expected)
        << c.config << " method " << c.method;
  }
  using utils::debug::to_string;
  EXPECT_EQ(to_string(MethodMatcher(MethodMatcher::Single{"GET"})), R"(Single { value: "GET" })");
  EXPECT_EQ(to_string(MethodMatcher(MethodMatcher::List{{"GET", "POST"}})), R"(List { values: ["GET", "POST"] })");
}

struct RuleCase {
  const char* name;
  const char* match;
  Request request;
  std::optional<MatchCaptures> expected;
};

Request with(auto&& edit) {
  Request r;
  edit(r);
  return r;
}

const MatchCaptures kNothing{};

TEST(MatchForwardRuleTest, Conditions) {
  const RuleCase cases[] = {
      {"no conditions", R"({})", {}, kNothing},
      {"empty domains wins over domain", R"({"domains":[],"domain":{"type":"exists","value":""}})", {}, std::nullopt},
      {"first matching domain captures",
       R"({"domains":[{"type":"exact","value":"x.com"},{"type":"wildcard","value":"*.example.com"},
                      {"type":"template","value":"{sub}.example.com"}]})",
       {},
       MatchCaptures{{"api"}, {}, {}}},
      {"domain exists takes the empty host", R"({"domain":{"type":"exists","value":""},"path":{"type":"exists","value":""}})",
       with([](Request& r) {
         r.host = "";
         r.path = "";
       }),
       kNothing},
      {"exact host keeps case", R"({"domain":{"type":"exact","value":"API.example.com"}})", {}, std::nullopt},
      {"https ignores case", R"({"originProtocol":"https"})", with([](Request& r) { r.scheme = "HTTPS"; }), kNothing},
      {"http is not https", R"({"originProtocol":"http"})", {}, std::nullopt},
      {"http exact length", R"({"originProtocol":"http"})", with([](Request& r) { r.scheme = "http "; }), std::nullopt},
      {"all passes", R"({"originProtocol":"all"})", with([](Request& r) { r.scheme = "ws"; }), kNothing},
      {"no port, https is 443", R"({"port":{"type":"single","value":443}})",
       with([](Request& r) { r.port.reset(); }), kNothing},
      {"no port, http is 80", R"({"port":{"type":"single","value":80}})",
       with([](Request& r) {
         r.port.reset();
         r.scheme = "http";
       }),
       kNothing},
      {"port list of two is a range", R"({"port":{"type":"list","value":[80,443]}})",
       with([](Request& r) { r.port = 100; }), kNothing},
      {"reversed range", R"({"port":{"type":"range","value":[9000,8000]}})", with([](Request& r) { r.port = 8500; }),
       std::nullopt},
      {"path template captures", R"({"path":{"type":"template","value":"/v1/{what}"}})", {},
       MatchCaptures{{"users"}, {"users"}, {{"what", "users"}}}},
      {"path regex group captures nothing", R"j({"path":{"type":"regex","value":"^/v1/(\\w+)"}})j", {}, kNothing},
      {"bad path regex", R"({"path":{"type":"regex","value":"("}})", {}, std::nullopt},
      {"method single", R"({"method":{"type":"single","value":"get"}})", {}, kNothing},
      {"empty method list", R"({"method":{"type":"list","value":[]}})", {}, std::nullopt},
      {"query name is exact", R"({"query":{"Token":{"type":"exists","value":""}}})",
       with([](Request& r) { r.query = {{"token", "1"}}; }), std::nullopt},
      {"query flag has an empty value", R"({"query":{"flag":{"type":"exact","value":""},"f2":{"type":"exists","value":""}}})",
       with([](Request& r) { r.query = {{"flag", ""}, {"f2", ""}}; }), kNothing},
      {"query values are raw", R"({"query":{"q":{"type":"exact","value":"a b"}}})",
       with([](Request& r) { r.query = {{"q", "a%20b"}}; }), std::nullopt},
      {"query wildcard takes line feeds", R"({"query":{"q":{"type":"wildcard","value":"a*"}}})",
       with([](Request& r) { r.query = {{"q", "a\nb"}}; }), kNothing},
      {"query missing", R"({"query":{"q":{"type":"wildcard","value":"*"}}})", {}, std::nullopt},
      {"empty query map is absent", R"({"query":{}})", {}, kNothing},
      {"header name ignores case", R"({"headers":{"X-Token":{"type":"exact","value":"t1"}}})",
       with([](Request& r) { r.headers = {{"x-token", "t1"}}; }), kNothing},
      {"header first of its name counts", R"({"headers":{"x-token":{"type":"exact","value":"t2"}}})",
       with([](Request& r) { r.headers = {{"X-Token", "t1"}, {"x-token", "t2"}}; }), std::nullopt},
      {"header name Unicode lower case", R"({"headers":{"X-T\u00c9ST":{"type":"exists","value":""}}})",
       with([](Request& r) { r.headers = {{"x-t\xC3\xA9st", "1"}}; }), kNothing},
      {"header exists on a missing header", R"({"headers":{"X-Token":{"type":"exists","value":""}}})", {},
       std::nullopt},
      {"header value wildcard", R"({"headers":{"Authorization":{"type":"wildcard","value":"Bearer *"}}})",
       with([](Request& r) { r.headers = {{"authorization", "Bearer abc"}}; }), kNothing},
      {"empty header map is absent", R"({"headers":{}})", {}, kNothing},
      {"host wildcard then path template",
       R"({"domain":{"type":"wildcard","value":"*.svc.local"},"path":{"type":"template","value":"/{id}"}})",
       with([](Request& r) {
         r.host = "a.svc.local";
         r.path = "/7";
       }),
       MatchCaptures{{"a", "7"}, {"7"}, {{"id", "7"}}}},
      {"the path's name wins",
       R"({"domain":{"type":"template","value":"{id}.local"},"path":{"type":"template","value":"/{id}"}})",
       with([](Request& r) {
         r.host = "h1.local";
         r.path = "/p1";
       }),
       MatchCaptures{{"h1", "p1"}, {"p1"}, {{"id", "p1"}}}},
      {"a later step fails after captures", R"({"domain":{"type":"wildcard","value":"*.com"},"method":{"type":"single","value":"POST"}})",
       {}, std::nullopt},
  };
  utils::ScopedProcessRegistry registry;
  for (const auto& c : cases) {
    const auto rule = rule_with(c.match);
    const auto context = c.request.context();
    EXPECT_EQ(match_forward_rule(rule, context), c.expected) << c.name;
    EXPECT_EQ(CompiledForwardRule(rule).match(context), c.expected) << c.name;
  }
}

TEST(MatchForwardRuleTest, CompiledRuleKeepsItsConfig) {
  utils::ScopedProcessRegistry registry;
  const auto rule = rule_with(R"({"domains":[{"type":"exact","value":"a"}],"domain":{"type":"exact","value":"b"},"query":{}})");
  const CompiledForwardRule compiled(rule);
  EXPECT_EQ(compiled.config(), rule);
  EXPECT_TRUE(compiled.compiled_match().domains.has_value());
  EXPECT_FALSE(compiled.compiled_match().domain.has_value());
  EXPECT_FALSE(compiled.compiled_match().query.has_value());
}

// ---- Traces -----------------------------------------------------------------

std::vector<std::string> traces_of(const ForwardRuleConfig& rule, const Request& request) {
  testing_support::LogCapture capture;
  const auto context = request.context();
  match_forward_rule(rule, context);
  const auto from_function = capture.messages(kTarget);
  capture.clear();
  CompiledForwardRule(rule).match(context);
  EXPECT_EQ(capture.messages(kTarget), from_function);
  return from_function;
}

using Lines = std::vector<std::string>;

TEST(MatchForwardRuleTraceTest, DisabledRuleStopsAfterTwoLines) {
  utils::ScopedProcessRegistry registry;
  const auto rule = rule_with(R"({"domain":{"type":"exists","value":""}})", false);
  EXPECT_FALSE(match_forward_rule(rule, Request{}.context()).has_value());
  EXPECT_EQ(traces_of(rule, {}),
            (Lines{"[规则匹配] 开始匹配规则: id=r1, description=demo", "[规则匹配] 规则未启用，跳过: id=r1"}));
}

TEST(MatchForwardRuleTraceTest, EmptyDomainsList) {
  utils::ScopedProcessRegistry registry;
  EXPECT_EQ(traces_of(rule_with(R"({"domains":[],"domain":{"type":"exists","value":""}})"), {}),
            (Lines{"[规则匹配] 开始匹配规则: id=r1, description=demo",
                   "[规则匹配] 检查域名列表: 请求=api.example.com, 规则=[]",
                   "[规则匹配] 域名不匹配: api.example.com 不符合规则"}));
}

TEST(MatchForwardRuleTraceTest, EveryStepOfAMatchInOrder) {
  utils::ScopedProcessRegistry registry;
  testing_support::LogCapture capture;
  const auto rule = rule_with(R"({"domains":[{"type":"wildcard","value":"*.svc.local"}],"originProtocol":"https",
      "port":{"type":"list","value":[80,443,8443]},"path":{"type":"template","value":"/{id}"},
      "method":{"type":"list","value":["GET","POST"]},"query":{"q":{"type":"exact","value":"1"}},
      "headers":{"X-Token":{"type":"exists","value":""}}})");
  Request request;
  request.host = "a.svc.local";
  request.path = "/7";
  request.query = {{"q", "1"}};
  request.headers = {{"x-token", "t"}};
  request.port.reset();
  const std::string query_map = "{\n    \"q\": \"1\",\n}";
  const std::string rule_query = "{\n    \"q\": StringMatcher {\n        matcher_type: Exact,\n        value: \"1\",\n    },\n}";
  const std::string headers = "{\n    \"x-token\": \"t\",\n}";
  const std::string rule_headers =
      "{\n    \"X-Token\": StringMatcher {\n        matcher_type: Exists,\n        value: \"\",\n    },\n}";
  EXPECT_EQ(traces_of(rule, request),
            (Lines{
                "[规则匹配] 开始匹配规则: id=r1, description=demo",
                R"([规则匹配] 检查域名列表: 请求=a.svc.local, 规则=[StringMatcher { matcher_type: Wildcard, value: "*.svc.local" }])",
                "[规则匹配] 域名匹配成功",
                "[规则匹配] 协议匹配成功",
                "[规则匹配] 检查端口: 请求=443, 规则=List { values: [80, 443, 8443] }",
                "[规则匹配] 端口匹配成功",
                R"([规则匹配] 检查路径: 请求=/7, 规则=StringMatcher { matcher_type: Template, value: "/{id}" })",
                "[规则匹配] 路径匹配成功",
                R"([规则匹配] 检查方法: 请求=GET, 规则=List { values: ["GET", "POST"] })",
                "[规则匹配] 方法匹配成功",
                "[规则匹配] 检查 Query: 请求=" + query_map + ", 规则=" + rule_query,
                "[规则匹配] 检查 Query: 请求=\"1\", 规则=" + rule_query,
                "[规则匹配] ✓ Query 匹配成功",
                "[规则匹配] 检查 Headers: 请求=" + headers + ", 规则=" + rule_headers,
                "[规则匹配] 检查 Header: 请求=" + headers + ", 规则=" + rule_headers,
                "[规则匹配] ✓ Header 匹配成功",
                "[规则匹配] ✓ 规则匹配成功: id=r1, description=demo",
                R"([规则匹配] 捕获结果: ordered=["a", "7"] named={"id": "7"})",
            }));
  // The capture line is the one event above debug level.
  testing_support::LogCapture info("info");
  CompiledForwardRule(rule).match(request.context());
  EXPECT_EQ(info.lines(),
            (Lines{R"(INFO vantrel_rules::forward_engine: [规则匹配] 捕获结果: ordered=["a", "7"] named={"id": "7"})"}));
}

TEST(MatchForwardRuleTraceTest, FailuresNameWhatFailed) {
  struct Case {
    const char* match;
    Request request;
    const char* last_line;
  };
  const Case cases[] = {
      {R"({"domain":{"type":"exact","value":"b"}})", {}, "[规则匹配] 域名不匹配: api.example.com 不符合规则"},
      {R"({"originProtocol":"http"})", {}, "[规则匹配] 协议不匹配: https"},
      {R"({"port":{"type":"single","value":80}})", {}, "[规则匹配] 端口不匹配: 443"},
      {R"({"path":{"type":"exact","value":"/"}})", {}, "[规则匹配] 路径不匹配: /v1/users"},
      {R"({"method":{"type":"single","value":"PUT"}})", {}, "[规则匹配] 方法不匹配: GET"},
      {R"({"query":{"q":{"type":"exists","value":""}}})", {}, "[规则匹配] Query 不存在: q"},
      {R"({"query":{"q":{"type":"exact","value":"2"}}})", with([](Request& r) { r.query = {{"q", "1"}}; }),
       "[规则匹配] Query 不匹配: 1"},
      {R"({"query":{"q":{"type":"exact","value":"2"}}})", {}, "[规则匹配] 检查 Query: 请求={}, 规则={\n    \"q\": StringMatcher {\n        matcher_type: Exact,\n        value: \"2\",\n    },\n}"},
      {R"({"headers":{"a":{"type":"exact","value":"2"}}})", with([](Request& r) { r.headers = {{"A", "1"}}; }),
       "[规则匹配] 检查 Header: 请求={\n    \"A\": \"1\",\n}, 规则={\n    \"a\": StringMatcher {\n        matcher_type: Exact,\n        value: \"2\",\n    },\n}"},
  };
  utils::ScopedProcessRegistry registry;
  for (const auto& c : cases) {
    const auto lines = traces_of(rule_with(c.match), c.request);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line) << c.match;
  }
}

TEST(MatchForwardRuleTraceTest, RequestCredentialsAreMasked) {
  utils::ScopedProcessRegistry registry;
  Request request;
  request.headers = {{"Authorization", "Bearer s3cret"}, {"cookie", "sid=s3cret"}, {"Proxy-Authorization", "Basic s3cret"},
                     {"X-Token", "visible"}};
  const auto lines = traces_of(rule_with(R"({"headers":{"X-Token":{"type":"exists","value":""}}})"), request);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "[规则匹配] 检查 Headers: 请求={\n    \"Authorization\": \"***\",\n    \"cookie\": \"***\",\n"
            "    \"Proxy-Authorization\": \"***\",\n    \"X-Token\": \"visible\",\n}, 规则={\n    \"X-Token\": "
            "StringMatcher {\n        matcher_type: Exists,\n        value: \"\",\n    },\n}");
  for (const auto& line : lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST(MatchForwardRuleTraceTest, NoCaptureLineWithoutCaptures) {
  utils::ScopedProcessRegistry registry;
  const auto lines = traces_of(rule_with(R"({"domain":{"type":"regex","value":"^(api)\\."}})"), {});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[规则匹配] ✓ 规则匹配成功: id=r1, description=demo");
}

// ---- Cost ---------------------------------------------------------------------

std::size_t allocations_of(const auto& run) {
  g_allocations = 0;
  t_counting = true;
  run();
  t_counting = false;
  return g_allocations.load();
}

// With tracing off, a rule that does not match allocates nothing, whichever
// step turns it down, and neither does a match that captures nothing.
TEST(MatchForwardRuleTest, RuleThatDoesNotMatchAllocatesNothing) {
  utils::ScopedProcessRegistry registry;
  const char* matches[] = {
      R"({"domains":[{"type":"wildcard","value":"*.example.org"},{"type":"wildcard","value":"cdn-??.example.com"}]})",
      R"({"domain":{"type":"template","value":"{tenant}.example.com"},"path":{"type":"template","value":"/v2/{rest}"}})",
      R"({"domain":{"type":"regex","value":"^(www|api)\\.example\\.net$"}})",
      R"({"domain":{"type":"wildcard","value":"*.example.com"},"originProtocol":"http"})",
      R"({"domain":{"type":"wildcard","value":"*.example.com"},"port":{"type":"list","value":[80,8080,8443]}})",
      R"({"domain":{"type":"wildcard","value":"*.example.com"},"path":{"type":"wildcard","value":"/v1/*/posts"}})",
      R"({"path":{"type":"regex","value":"^/v1/users/\\d+$"}})",
      R"({"domain":{"type":"template","value":"{a}.{b}.com"},"method":{"type":"single","value":"POST"}})",
      R"({"domain":{"type":"wildcard","value":"*.example.com"},"query":{"debug":{"type":"exists","value":""}}})",
      R"({"query":{"page":{"type":"wildcard","value":"1?"}}})",
      R"({"headers":{"Accept":{"type":"exists","value":""},"X-Debug":{"type":"exact","value":"1"}}})",
      R"({"headers":{"User-Agent":{"type":"regex","value":"curl/"}}})",
  };
  Request request;
  request.query = {{"page", "3"}};
  request.headers = {{"Host", "api.example.com"},
                     {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/121.0"},
                     {"Accept", "text/html"}};
  const auto context = request.context();
  std::vector<CompiledForwardRule> rules;
  for (const char* m : matches) rules.emplace_back(rule_with(m));
  rules.emplace_back(rule_with(R"({"domain":{"type":"exists","value":""}})", false));
  // RE2 builds its automaton states on first use.
  for (const auto& r : rules) EXPECT_FALSE(r.match(context).has_value()) << utils::debug::to_string(r.config().id);

  EXPECT_EQ(allocations_of([&] {
              for (int round = 0; round < 3; ++round) {
                for (const auto& r : rules) r.match(context);
              }
            }),
            0u);
  const CompiledForwardRule plain(
      rule_with(R"({"domain":{"type":"exact","value":"api.example.com"},"headers":{"accept":{"type":"exists","value":""}}})"));
  std::optional<MatchCaptures> result;
  EXPECT_EQ(allocations_of([&] { result = plain.match(context); }), 0u);
  EXPECT_EQ(result, kNothing);
  // The count does see allocations: a match with captures builds its texts.
  const CompiledForwardRule capturing(rule_with(R"({"domain":{"type":"wildcard","value":"*.example.com"}})"));
  EXPECT_GT(allocations_of([&] { result = capturing.match(context); }), 0u);
  EXPECT_EQ(result, (MatchCaptures{{"api"}, {}, {}}));
}

}  // namespace
}  // namespace vantrel::rules
