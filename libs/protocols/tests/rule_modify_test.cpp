// The modify-request and modify-response rule operations.
#include "protocols/engines/http1/rule_modify.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/rule_settings.hpp"
#include "support/bytes.hpp"
#include "support/log_capture.hpp"
#include "utils/json/parse.hpp"
#include "utils/process_registry.hpp"

namespace vantrel::protocols::http1 {
namespace {

using ReqOp = rules::ModifyRequestOperationConfig;
using RespOp = rules::ModifyResponseOperationConfig;
using Patch = rules::JsonPatchOperationConfig;

using testing_support::bytes;
using testing_support::text;

utils::json::Value json_value(std::string_view s) { return *utils::json::parse(s); }

Http1Request request(std::string target, HeaderMap headers = {}) {
  Http1Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

Http1Response response(std::optional<Body> body = std::nullopt, HeaderMap headers = {}) {
  Http1Response r;
  r.status_code = 200;
  r.reason_phrase = "OK";
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

std::string patched(std::string_view body, std::vector<Patch> ops) {
  auto out = patch_json_body(bytes(body), ops);
  if (!out) return "error: " + out.error().to_string();
  return text(*out);
}

TEST(RequestModificationsTest, SetRemoveRenameHeaders) {
  auto r = request("/", {{"X-A", "1"}, {"Host", "h"}, {"x-a", "2"}, {"Old", "o"}, {"Drop", "d"}, {"DROP", "D"}});
  const std::vector<ReqOp> ops{
      ReqOp::SetRequestHeaders{{{"x-a", "3"}}},
      ReqOp::RemoveRequestHeaders{{"dRoP", "absent"}},
      ReqOp::RenameRequestHeaders{{{"old", "New"}}},
  };
  ASSERT_TRUE(apply_request_modifications(r, ops));
  EXPECT_EQ(r.headers, (HeaderMap{{"x-a", "3"}, {"Host", "h"}, {"New", "o"}}));
}

TEST(RequestModificationsTest, TargetRewrite) {
  struct Case {
    const char* name;
    std::string target;
    std::string url;
    std::string expected_target;
    std::optional<std::string> expected_host;
  };
  const Case cases[] = {
      {"query on absolute", "http://h.test/p?x=1", "?a=1", "http://h.test/p?a=1", "h.test"},
      {"leading question marks stripped", "http://h.test/p?x=1", "???", "http://h.test/p?", "h.test"},
      {"path drops query", "http://h.test/p?x=1", "/q", "http://h.test/q", "h.test"},
      {"path and query", "https://h.test:8443/p", "/q r?b=2", "https://h.test:8443/q%20r?b=2", "h.test:8443"},
      {"origin form left as given", "/p", "/q", "/q", "orig"},
      {"absolute url with port", "/p", "http://other:8080/x", "http://other:8080/x", "other:8080"},
      {"absolute url with default port", "/p", "http://other:80/x", "http://other:80/x", "other"},
      {"anything else verbatim", "http://h.test/p", "relative", "relative", "orig"},
  };
  for (const auto& c : cases) {
    auto r = request(c.target, {{"host", "orig"}});
    ASSERT_TRUE(apply_request_modifications(r, std::vector<ReqOp>{ReqOp::RewriteRequestTarget{std::nullopt, c.url}}));
    EXPECT_EQ(r.target, c.expected_target) << c.name;
    EXPECT_EQ(*find_header(r.headers, "host"), c.expected_host) << c.name;
    EXPECT_EQ(r.headers.size(), 1u) << c.name;
  }

  auto m = request("/p");
  ASSERT_TRUE(apply_request_modifications(m, std::vector<ReqOp>{ReqOp::RewriteRequestTarget{"patch", std::nullopt}}));
  EXPECT_EQ(m.method, "patch");
  EXPECT_EQ(m.target, "/p");
}

TEST(RequestModificationsTest, TargetRewriteIsLoggedAtDebug) {
  testing_support::LogCapture capture;
  auto r = request("/p");
  ASSERT_TRUE(apply_request_modifications(r, std::vector<ReqOp>{ReqOp::RewriteRequestTarget{std::nullopt, "/q"}}));
  EXPECT_TRUE(capture.contains("DEBUG vantrel_protocols::engines::http1::helper: Modified request URI: /q"));
}

TEST(RequestModificationsTest, BodyOperationsSetTheirHeaders) {
  auto r = request("/", {{"content-type", "text/plain"}, {"content-length", "3"}});
  r.body = bytes("old");
  ReqOp::ReplaceRequestBody replace;
  replace.content = "";
  ASSERT_TRUE(apply_request_modifications(r, std::vector<ReqOp>{replace}));
  EXPECT_EQ(r.body, Body{});
  EXPECT_EQ(r.headers, (HeaderMap{{"content-type", "text/plain"}, {"Content-Length", "0"}}));

  replace.content = "{\"a\":1}";
  replace.content_type = "application/json";
  ASSERT_TRUE(apply_request_modifications(r, std::vector<ReqOp>{replace}));
  EXPECT_EQ(r.headers, (HeaderMap{{"Content-Type", "application/json"}, {"Content-Length", "7"}}));

  // Text replacement leaves Content-Type alone.
  r.headers = {{"Content-Type", "text/x"}};
  ASSERT_TRUE(apply_request_modifications(r, std::vector<ReqOp>{ReqOp::TextReplaceRequestBody{"1", "22", false, {}}}));
  EXPECT_EQ(text(*r.body), "{\"a\":22}");
  EXPECT_EQ(r.headers, (HeaderMap{{"Content-Type", "text/x"}, {"Content-Length", "8"}}));
}

TEST(RequestModificationsTest, FirstFailureStopsTheList) {
  auto r = request("/", {});
  r.body = bytes("\xFF");
  const std::vector<ReqOp> ops{
      ReqOp::SetRequestHeaders{{{"X-Before", "1"}}},
      ReqOp::TextReplaceRequestBody{"a", "b", false, {}},
      ReqOp::SetRequestHeaders{{{"X-After", "1"}}},
  };
  const auto done = apply_request_modifications(r, ops);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(),
            "Rule action failed: Body is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(r.headers, (HeaderMap{{"X-Before", "1"}}));
  EXPECT_EQ(r.body, bytes("\xFF"));
}

TEST(ResponseModificationsTest, StatusAndExtraHeaders) {
  auto r = response();
  const std::vector<RespOp> ops{RespOp::RewriteResponseStatus{404, std::nullopt}};
  // Set in the map's order: the later spelling wins.
  const std::optional<utils::HeaderMap> extra = utils::HeaderMap{{"X-Extra", "1"}, {"x-extra", "2"}};
  ASSERT_TRUE(apply_response_modifications(r, ops, extra));
  EXPECT_EQ(r.status_code, 404);
  EXPECT_EQ(r.reason_phrase, "OK");
  EXPECT_EQ(r.headers, (HeaderMap{{"x-extra", "2"}}));

  ASSERT_TRUE(apply_response_modifications(r, std::vector<RespOp>{RespOp::RewriteResponseStatus{{}, "Gone"}}));
  EXPECT_EQ(r.status_code, 404);
  EXPECT_EQ(r.reason_phrase, "Gone");

  // A failure skips the extra headers.
  auto f = response(bytes("x"));
  const std::vector<RespOp> failing{RespOp::PatchJsonResponseBody{{}}};
  EXPECT_FALSE(apply_response_modifications(f, failing, extra));
  EXPECT_TRUE(f.headers.empty());
}

TEST(ResponseModificationsTest, TextReplaceAllByDefault) {
  auto all = response(bytes("aaa"));
  ASSERT_TRUE(apply_response_modifications(all, std::vector<RespOp>{RespOp::TextReplaceResponseBody{"a", "b", {}, {}}}));
  EXPECT_EQ(text(*all.body), "bbb");
  auto first = response(bytes("aaa"));
  ASSERT_TRUE(
      apply_response_modifications(first, std::vector<RespOp>{RespOp::TextReplaceResponseBody{"a", "b", {}, false}}));
  EXPECT_EQ(text(*first.body), "baa");
  EXPECT_EQ(first.headers, (HeaderMap{{"Content-Length", "3"}}));

  // An absent body is an empty one.
  auto absent = response();
  ASSERT_TRUE(
      apply_response_modifications(absent, std::vector<RespOp>{RespOp::TextReplaceResponseBody{"", "x", {}, {}}}));
  EXPECT_EQ(text(*absent.body), "x");
}

TEST(ResponseModificationsTest, JsonPatchOnAbsentBody) {
  for (auto body : {std::optional<Body>{}, std::optional<Body>{Body{}}}) {
    auto r = response(body, {{"content-type", "text/html"}});
    const std::vector<RespOp> ops{RespOp::PatchJsonResponseBody{{Patch::Set{"$.missing", json_value("1")}}}};
    ASSERT_TRUE(apply_response_modifications(r, ops));
    EXPECT_EQ(text(*r.body), "{}");
    EXPECT_EQ(r.headers, (HeaderMap{{"Content-Type", "application/json"}, {"Content-Length", "2"}}));
  }
}

TEST(ReplaceBodyTextTest, RegexAndLiteral) {
  struct Case {
    const char* body;
    const char* find;
    const char* replacement;
    bool regex;
    bool all;
    const char* expected;
  };
  const Case cases[] = {
      {"a1b22", "(\\d+)", "<$1>", true, true, "a<1>b<22>"},
      {"a1b22", "(\\d+)", "<${1}>", true, false, "a<1>b22"},
      {"key=val", "(?P<k>\\w+)=(?P<v>\\w+)", "$v=$k $$", true, true, "val=key $"},
      {"ab", "(x)?b", "[$1]", true, true, "a[]"},
      {"Aa", "a", "b", true, true, "Ab"},  // case-sensitive
      {"a.c abc", ".", "-", false, true, "a-c abc"},
      {"ab", "", "-", false, true, "-a-b-"},
      {"ab", "", "-", false, false, "-ab"},
      {"ab", "", "-", true, true, "-a-b-"},
  };
  for (const auto& c : cases) {
    const auto out = replace_body_text(bytes(c.body), c.find, c.replacement, c.regex, c.all);
    ASSERT_TRUE(out) << c.find;
    EXPECT_EQ(text(*out), c.expected) << c.body << " / " << c.find;
  }
  const auto bad = replace_body_text(bytes("x"), "(a", "", true, true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("Rule action failed: Invalid regex pattern: ")) << bad.error();
}

TEST(PatchJsonBodyTest, MemberOrderFollowsTheRemovalRule) {
  using Rename = Patch::Rename;
  using Remove = Patch::Remove;
  EXPECT_EQ(patched(R"({"a":1,"b":2})", {Rename{"a", "c"}}), R"({"b":2,"c":1})");
  EXPECT_EQ(patched(R"({"a":1,"b":2,"z":3})", {Rename{"a", "c"}}), R"({"z":3,"b":2,"c":1})");
  EXPECT_EQ(patched(R"({"a":1,"b":2})", {Rename{"$.a", "$.$.c "}}), R"({"b":2,"c":1})");
  // Blanks before "$." keep it: the strip comes first.
  EXPECT_EQ(patched(R"({"a":1})", {Rename{"a", " $.c"}}), R"({"$.c":1})");
  EXPECT_EQ(patched(R"({"a":1,"b":2,"z":3})", {Rename{"a", "b"}}), R"({"z":3,"b":1})");
  EXPECT_EQ(patched(R"({"a.b":1,"a":{"b":2}})", {Rename{"a.b", "x"}}), R"({"a":{"b":2},"x":1})");
  EXPECT_EQ(patched(R"({"a":1})", {Rename{"missing", "x"}}), R"({"a":1})");
  EXPECT_EQ(patched(R"({"a":1,"b":2,"z":3})", {Remove{"$.a"}}), R"({"z":3,"b":2})");
  EXPECT_EQ(patched(R"({"a":1,"b":2,"z":3})", {Remove{"$.z"}}), R"({"a":1,"b":2})");
  EXPECT_EQ(patched(R"({"l":[1,2,3]})", {Remove{"$.l[0]"}}), R"({"l":[2,3]})");
}

TEST(PatchJsonBodyTest, SetAndCompactOutput) {
  EXPECT_EQ(patched("{\n  \"a\" : [ 1, 2 ],\n  \"s\": \"\\u00e9\"\n}", {}), "{\"a\":[1,2],\"s\":\"\xC3\xA9\"}");
  EXPECT_EQ(patched(R"({"a":1,"b":{"a":2}})", {Patch::Set{"$..a", json_value(R"({"n":null})")}}),
            R"({"a":{"n":null},"b":{"a":{"n":null}}})");
  EXPECT_EQ(patched(R"({"a":1})", {Patch::Set{"$.b", json_value("2")}}), R"({"a":1})");
  EXPECT_EQ(patched("", {}), "{}");
  EXPECT_EQ(patched(" ", {}).substr(0, 48), "error: Rule action failed: Body is not valid JSO");
}

TEST(PatchJsonBodyTest, Errors) {
  struct Case {
    std::string body;
    std::vector<Patch> ops;
    std::string prefix;
  };
  const Case cases[] = {
      {"\xC3", {}, "error: Rule action failed: Body is not valid UTF-8: incomplete utf-8 byte sequence from index 0"},
      {"{", {}, "error: Rule action failed: Body is not valid JSON: "},
      {"{}", {Patch::Set{"a", json_value("1")}}, "error: Rule action failed: JSONPath error: "},
      {"{}", {Patch::Remove{"$[", }}, "error: Rule action failed: JSONPath error: "},
      {"{}", {Patch::Rename{"$.", "x"}}, "error: Rule action failed: Rename JSON path cannot be empty"},
      {"{}", {Patch::Rename{"a", "  "}}, "error: Rule action failed: Rename JSON path cannot be empty"},
      {"[1]", {Patch::Rename{"a", "b"}},
       "error: Rule action failed: Rename currently only supports top-level JSON object fields"},
  };
  for (const auto& c : cases) {
    const auto out = patched(c.body, c.ops);
    EXPECT_TRUE(out.starts_with(c.prefix)) << out;
    EXPECT_GT(out.size(), c.prefix.size() - 1);
  }
}

TEST(ResponseBodyOperationsTest, AnyQueuedModifyActionCounts) {
  rules::RuleApplyOutcome none;
  none.response_actions.push_back(rules::ResponseStageAction::Delay{rules::DelayMsConfig::Fixed{{5}}});
  EXPECT_FALSE(has_response_body_operations(none));

  rules::RuleApplyOutcome header_only;
  header_only.response_actions.push_back(
      rules::ResponseStageAction::Modify{{RespOp::SetResponseHeaders{{{"X-A", "1"}}}}});
  EXPECT_TRUE(has_response_body_operations(header_only));

  rules::RuleApplyOutcome filtered;
  rules::DeferredResponseRule rule;
  rule.rule_id = "r1";
  filtered.deferred_response_rules.push_back(rule);
  EXPECT_FALSE(has_response_body_operations(filtered));
  filtered.deferred_response_rules.back().actions.push_back(rules::DeferredResponseAction::Modify{});
  EXPECT_TRUE(has_response_body_operations(filtered));
}

TEST(TraceResponseFilterTest, WrittenOnlyWithRuleLogging) {
  utils::ScopedProcessRegistry registry;  // the rule-logging switch is this test's own
  testing_support::LogCapture capture;
  rules::DeferredResponseRule rule;
  rule.rule_id = "rule-7";
  const std::vector<std::string> reasons{"status 200 == 200", "say \"hi\""};
  testing_support::apply_rule_logging(false);
  trace_response_filter(rule, true, reasons, rules::ResponseSourceConfig::Local);
  EXPECT_TRUE(capture.messages("vantrel_protocols::engines::http1::helper").empty());

  testing_support::apply_rule_logging(true);
  trace_response_filter(rule, true, reasons, rules::ResponseSourceConfig::Local);
  trace_response_filter(rule, false, {}, rules::ResponseSourceConfig::Remote);
  testing_support::apply_rule_logging(false);
  EXPECT_EQ(capture.messages("vantrel_protocols::engines::http1::helper"),
            (std::vector<std::string>{
                "[规则追踪][响应过滤][HTTP/1] rule_id=rule-7 source=Local matched=true "
                "reasons=[\"status 200 == 200\", \"say \\\"hi\\\"\"]",
                "[规则追踪][响应过滤][HTTP/1] rule_id=rule-7 source=Remote matched=false reasons=[]"}));
}

}  // namespace
}  // namespace vantrel::protocols::http1
