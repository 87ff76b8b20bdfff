// Rule operations on HTTP/2 messages, the response-filter trace line and the
// breakpoint view of an HTTP/2 request.
#include "protocols/engines/http2/rule_modify.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "support/log_capture.hpp"
#include "support/rule_settings.hpp"
#include "utils/json/parse.hpp"
#include "utils/process_registry.hpp"

namespace vantrel::protocols::http2 {
namespace {

using ReqOp = rules::ModifyRequestOperationConfig;
using RespOp = rules::ModifyResponseOperationConfig;
using Patch = rules::JsonPatchOperationConfig;
using testing_support::bytes;
using testing_support::text;

constexpr std::string_view kTarget = "vantrel_protocols::engines::http2::helper";

Http2RequestHead request(std::string path_and_query, Http2HeaderMap headers = {}) {
  return {"GET", {"https", "h.test", std::move(path_and_query)}, std::move(headers)};
}

ReqOp rewrite(std::optional<std::string> method, std::optional<std::string> url) {
  return ReqOp::RewriteRequestTarget{std::move(method), std::move(url)};
}

template <class Op>
Op replace_body(std::string content, std::optional<std::string> content_type = std::nullopt) {
  Op op;
  op.content = std::move(content);
  op.content_type = std::move(content_type);
  return op;
}

TEST(Http2HeaderEditTest, SetRemoveRename) {
  struct Case {
    const char* name;
    ReqOp op;
    Http2HeaderMap expected;
  };
  const Http2HeaderMap start{{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}};
  const Case cases[] = {
      {"set replaces every value in place", ReqOp::SetRequestHeaders{{{"A", "9"}}}, {{"a", "9"}, {"b", "2"}, {"c", "4"}}},
      {"set of a new name appends", ReqOp::SetRequestHeaders{{{"X-New", "v"}}},
       {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}, {"x-new", "v"}}},
      {"later entry wins", ReqOp::SetRequestHeaders{{{"b", "x"}, {"B", "y"}}},
       {{"a", "1"}, {"b", "y"}, {"a", "3"}, {"c", "4"}}},
      {"invalid name skipped", ReqOp::SetRequestHeaders{{{"bad name", "v"}, {":path", "/"}, {"", "v"}}}, start},
      {"invalid values skipped", ReqOp::SetRequestHeaders{{{"b", "x\r\ny"}, {"b", std::string("x\0", 2)}, {"b", "\x7F"}}},
       start},
      {"tab and non-ASCII values allowed", ReqOp::SetRequestHeaders{{{"b", "x\ty"}, {"c", "\xC3\xA9"}}},
       {{"a", "1"}, {"b", "x\ty"}, {"a", "3"}, {"c", "\xC3\xA9"}}},
      {"remove every value", ReqOp::RemoveRequestHeaders{{"A", "absent", "not valid"}}, {{"b", "2"}, {"c", "4"}}},
      {"rename keeps the first value", ReqOp::RenameRequestHeaders{{{"a", "z"}}}, {{"b", "2"}, {"c", "4"}, {"z", "1"}}},
      {"rename replaces the target's values", ReqOp::RenameRequestHeaders{{{"a", "C"}}}, {{"b", "2"}, {"c", "1"}}},
      {"rename to an invalid name removes", ReqOp::RenameRequestHeaders{{{"b", "bad name"}}},
       {{"a", "1"}, {"a", "3"}, {"c", "4"}}},
      {"rename of an absent or invalid name", ReqOp::RenameRequestHeaders{{{"absent", "z"}, {"(b)", "z"}}}, start},
  };
  for (const auto& c : cases) {
    auto r = request("/", start);
    ASSERT_TRUE(apply_request_modifications_h2(r, std::vector<ReqOp>{c.op}, nullptr)) << c.name;
    EXPECT_EQ(r.headers, c.expected) << c.name;
  }
}

TEST(Http2RequestTargetTest, Rewrite) {
  struct Case {
    const char* name;
    std::string path;
    std::string url;
    RequestUri expected;
  };
  const Case cases[] = {
      {"query only", "/path?y=2", "?x=1", {"https", "h.test", "/path?x=1"}},
      {"query only on an empty path", "", "?x=1", {"https", "h.test", "/?x=1"}},
      {"bare question mark", "/p?y", "?", {"https", "h.test", "/p?"}},
      {"absolute url replaces everything", "/p", "http://o.test:8080/a?b", {"http", "o.test:8080", "/a?b"}},
      {"absolute url without a path", "/p", "https://o.test", {"https", "o.test", "/"}},
      {"fragment dropped", "/p", "https://o.test/a#frag", {"https", "o.test", "/a"}},
      {"origin form keeps scheme and authority", "/p?q", "/n", {"https", "h.test", "/n"}},
      {"empty text", "/p", "", {"https", "h.test", "/p"}},
      {"raw space", "/p", "/a b", {"https", "h.test", "/p"}},
      {"non-ASCII", "/p", "/\xC3\xA9", {"https", "h.test", "/p"}},
      {"no scheme or slash", "/p", "relative", {"https", "h.test", "/p"}},
      {"authority form", "/p", "o.test:443", {"https", "h.test", "/p"}},
      {"bad port", "/p", "http://o.test:99999/", {"https", "h.test", "/p"}},
      {"empty host", "/p", "http:///x", {"https", "h.test", "/p"}},
  };
  for (const auto& c : cases) {
    auto r = request(c.path, {{"host", "kept"}});
    ASSERT_TRUE(apply_request_modifications_h2(r, std::vector<ReqOp>{rewrite(std::nullopt, c.url)}, nullptr));
    EXPECT_EQ(r.uri, c.expected) << c.name;
    EXPECT_EQ(r.headers, (Http2HeaderMap{{"host", "kept"}})) << c.name;
  }
}

TEST(Http2RequestTargetTest, MethodMustBeAToken) {
  const std::pair<std::string, std::string> cases[] = {
      {"POST", "POST"}, {"PURGE", "PURGE"}, {"get", "get"}, {"", "GET"}, {"BAD METHOD", "GET"}, {"G\xC3\x89T", "GET"},
  };
  for (const auto& [method, expected] : cases) {
    auto r = request("/p");
    ASSERT_TRUE(apply_request_modifications_h2(r, std::vector<ReqOp>{rewrite(method, std::nullopt)}, nullptr));
    EXPECT_EQ(r.method, expected) << method;
    EXPECT_EQ(r.uri.path_and_query, "/p");
  }
}

TEST(Http2ResponseStatusTest, RangeIs100To999) {
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {{99, 200}, {100, 100}, {404, 404}, {999, 999}, {1000, 200}};
  for (const auto& [code, expected] : cases) {
    std::uint16_t status = 200;
    Http2HeaderMap headers;
    RespOp op = RespOp::RewriteResponseStatus{code, "Ignored"};
    ASSERT_TRUE(apply_response_modifications_h2(status, headers, std::vector<RespOp>{op}, nullptr));
    EXPECT_EQ(status, expected) << code;
  }
}

TEST(Http2BodyOperationsTest, SetTheirHeaders) {
  Http2HeaderMap headers{{"content-type", "text/plain"}, {"content-length", "3"}};
  std::uint16_t status = 200;
  Body body = bytes("old");

  ASSERT_TRUE(apply_response_modifications_h2(
      status, headers, std::vector<RespOp>{replace_body<RespOp::ReplaceResponseBody>("hello")}, &body));
  EXPECT_EQ(text(body), "hello");
  EXPECT_EQ(headers, (Http2HeaderMap{{"content-type", "text/plain"}, {"content-length", "5"}}));

  ASSERT_TRUE(apply_response_modifications_h2(
      status, headers, std::vector<RespOp>{replace_body<RespOp::ReplaceResponseBody>("{}", "application/x")}, &body));
  EXPECT_EQ(headers, (Http2HeaderMap{{"content-type", "application/x"}, {"content-length", "2"}}));

  // Text replacement leaves content-type alone.
  ASSERT_TRUE(apply_response_modifications_h2(
      status, headers, std::vector<RespOp>{RespOp::TextReplaceResponseBody{"{", "[{", false, {}}}, &body));
  EXPECT_EQ(text(body), "[{}");
  EXPECT_EQ(headers, (Http2HeaderMap{{"content-type", "application/x"}, {"content-length", "3"}}));
}

TEST(Http2BodyOperationsTest, JsonPatchOfAnEmptyBody) {
  auto r = request("/", {{"content-type", "text/plain"}});
  Body body;
  const std::vector<ReqOp> ops{
      ReqOp::PatchJsonRequestBody{{Patch::Set{"$.missing", *utils::json::parse("1")}}}};
  ASSERT_TRUE(apply_request_modifications_h2(r, ops, &body));
  EXPECT_EQ(text(body), "{}");
  EXPECT_EQ(r.headers, (Http2HeaderMap{{"content-type", "application/json"}, {"content-length", "2"}}));
}

TEST(Http2BodyOperationsTest, FirstErrorStopsTheList) {
  auto r = request("/", {{"x", "1"}});
  Body body = bytes("[1, 2]");
  const std::vector<ReqOp> ops{
      ReqOp::SetRequestHeaders{{{"before", "yes"}}},
      ReqOp::PatchJsonRequestBody{{Patch::Rename{"a", "b"}}},
      ReqOp::SetRequestHeaders{{{"after", "yes"}}},
  };
  const auto done = apply_request_modifications_h2(r, ops, &body);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(),
            "Rule action failed: Rename currently only supports top-level JSON object fields");
  EXPECT_EQ(text(body), "[1, 2]");
  EXPECT_EQ(r.headers, (Http2HeaderMap{{"x", "1"}, {"before", "yes"}}));

  // A failing response list sets no extra headers either.
  std::uint16_t status = 200;
  Http2HeaderMap headers;
  Body response_body = bytes("x");
  const auto bad = apply_response_modifications_h2(
      status, headers, std::vector<RespOp>{RespOp::TextReplaceResponseBody{"(", "", true, {}}}, &response_body,
      utils::HeaderMap{{"x-extra", "1"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("Rule action failed: Invalid regex pattern: ")) << bad.error().to_string();
  EXPECT_TRUE(headers.empty());
}

TEST(Http2BodyOperationsTest, UnbufferedBodyWarnsAndHeadOperationsApply) {
  testing_support::LogCapture capture;
  auto r = request("/p");
  const std::vector<ReqOp> req_ops{
      replace_body<ReqOp::ReplaceRequestBody>("x", "text/plain"),
      ReqOp::PatchJsonRequestBody{{}},
      ReqOp::TextReplaceRequestBody{"a", "b", false, {}},
      ReqOp::SetRequestHeaders{{{"x-after", "1"}}},
  };
  ASSERT_TRUE(apply_request_modifications_h2(r, req_ops, nullptr));
  EXPECT_EQ(r.headers, (Http2HeaderMap{{"x-after", "1"}}));

  std::uint16_t status = 200;
  Http2HeaderMap headers{{"content-length", "10"}};
  const std::vector<RespOp> resp_ops{
      replace_body<RespOp::ReplaceResponseBody>("x"),
      RespOp::PatchJsonResponseBody{{}},
      RespOp::TextReplaceResponseBody{"a", "b", true, true},
      RespOp::RewriteResponseStatus{201, std::nullopt},
  };
  ASSERT_TRUE(apply_response_modifications_h2(status, headers, resp_ops, nullptr, utils::HeaderMap{{"X-Extra", "e"}}));
  EXPECT_EQ(status, 201);
  EXPECT_EQ(headers, (Http2HeaderMap{{"content-length", "10"}, {"x-extra", "e"}}));

  EXPECT_EQ(capture.messages(kTarget), (std::vector<std::string>{
                                           "HTTP/2 request body rewrite skipped because body buffer is unavailable",
                                           "HTTP/2 request JSON patch skipped because body buffer is unavailable",
                                           "HTTP/2 request text replace skipped because body buffer is unavailable",
                                           "HTTP/2 response body rewrite skipped because body buffer is unavailable",
                                           "HTTP/2 response JSON patch skipped because body buffer is unavailable",
                                           "HTTP/2 response text replace skipped because body buffer is unavailable",
                                       }));
  EXPECT_TRUE(capture.contains(
      "WARNING vantrel_protocols::engines::http2::helper: HTTP/2 request body rewrite skipped because body buffer is "
      "unavailable"))
      << capture.joined();
}

TEST(Http2BodyOperationsTest, ExtraHeadersAreSetAfterTheList) {
  std::uint16_t status = 200;
  Http2HeaderMap headers{{"x-a", "old"}, {"x-a", "older"}};
  const std::vector<RespOp> ops{RespOp::SetResponseHeaders{{{"x-b", "list"}}}};
  ASSERT_TRUE(apply_response_modifications_h2(status, headers, ops, nullptr,
                                              utils::HeaderMap{{"X-A", "extra"}, {"x-b", "extra"}, {"bad name", "v"}}));
  EXPECT_EQ(headers, (Http2HeaderMap{{"x-a", "extra"}, {"x-b", "extra"}}));
}

TEST(Http2TraceResponseFilterTest, WrittenOnlyWithRuleLogging) {
  utils::ScopedProcessRegistry registry;  // the rule-logging switch is this test's own
  testing_support::LogCapture capture;
  const rules::ResponseFilterEvaluation evaluation{{"status 200 == 200", "say \"hi\""}, true};
  testing_support::apply_rule_logging(false);
  trace_response_filter_h2("rule-7", evaluation, rules::ResponseSourceConfig::Local);
  EXPECT_TRUE(capture.messages(kTarget).empty());

  testing_support::apply_rule_logging(true);
  trace_response_filter_h2("rule-7", evaluation, rules::ResponseSourceConfig::Local);
  trace_response_filter_h2("rule-8", {{}, false}, rules::ResponseSourceConfig::Remote);
  testing_support::apply_rule_logging(false);
  EXPECT_EQ(capture.messages(kTarget),
            (std::vector<std::string>{"[规则追踪][响应过滤][HTTP/2] rule_id=rule-7 source=Local matched=true "
                                      "reasons=[\"status 200 == 200\", \"say \\\"hi\\\"\"]",
                                      "[规则追踪][响应过滤][HTTP/2] rule_id=rule-8 source=Remote matched=false reasons=[]"}));
}

TEST(Http2RequestSnapshotTest, HeadersWithInvisibleBytesAreLeftOut) {
  Http2RequestHead r{"PURGE",
                     {"https", "h.test", "/p?q=1"},
                     {{"content-type", "Application/JSON; charset=utf-8"},
                      {"x-tab", "a\tb"},
                      {"x-utf8", "\xC3\xA9"},
                      {"x-ctl", "a\x01"},
                      {"x-del", "\x7F"},
                      {"x-rep", "1"},
                      {"x-rep", "2"},
                      {"x-empty", ""}}};
  const Body body = bytes("{\"a\":1}");
  const auto s = build_request_snapshot_h2(r, "https://h.test/p?q=1", body);
  EXPECT_EQ(s.method, "PURGE");
  EXPECT_EQ(s.url, "https://h.test/p?q=1");
  EXPECT_EQ(s.headers, (std::vector<rules::HeaderEntry>{{"content-type", "Application/JSON; charset=utf-8"},
                                                        {"x-tab", "a\tb"},
                                                        {"x-rep", "1"},
                                                        {"x-rep", "2"},
                                                        {"x-empty", ""}}));
  EXPECT_EQ(s.body_kind, rules::BodyPreviewKind::Text);
  EXPECT_EQ(s.content_type, "application/json");
  EXPECT_EQ(s.body_size, 7u);
  EXPECT_EQ(s.body_text, "{\"a\":1}");
  EXPECT_EQ(s.body, s.body_text);

  const auto unknown = build_request_snapshot_h2(r, "u", std::nullopt);
  EXPECT_EQ(unknown.body_kind, rules::BodyPreviewKind::Unknown);
  EXPECT_EQ(unknown.body_size, std::nullopt);
  EXPECT_EQ(unknown.body, std::nullopt);
  EXPECT_EQ(unknown.content_type, "application/json");

  const Body binary = bytes(std::string("ab\0", 3));
  const auto bin = build_request_snapshot_h2(request("/"), "u", binary);
  EXPECT_EQ(bin.body_kind, rules::BodyPreviewKind::Binary);
  EXPECT_EQ(bin.body_base64, "YWIA");
  EXPECT_EQ(bin.body, std::nullopt);
}

TEST(RequestUriTest, Parse) {
  struct Case {
    const char* text;
    std::optional<RequestUri> expected;
  };
  const Case cases[] = {
      {"/", RequestUri{"", "", "/"}},
      {"*", RequestUri{"", "", "*"}},
      {"HTTP://H.test/A", RequestUri{"http", "H.test", "/A"}},
      {"http://h.test:80?q", RequestUri{"http", "h.test:80", "/?q"}},
      {"http://u:p@h.test/", std::nullopt},
      {"http://[::1]:8080/x", RequestUri{"http", "[::1]:8080", "/x"}},
      {"http://[::1]/x", RequestUri{"http", "[::1]", "/x"}},
      {"http://h.test:/x", RequestUri{"http", "h.test:", "/x"}},
      {"1http://h/", std::nullopt},
      {"http://h.test:8o/", std::nullopt},
      {"http://h\"t/", std::nullopt},
      {"http:/h", std::nullopt},
      {"#frag", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_request_uri(c.text), c.expected) << c.text;
  const auto uri = parse_request_uri("https://h.test/a/b?x=1&y");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->path(), "/a/b");
  EXPECT_EQ(uri->query(), "x=1&y");
  EXPECT_EQ(uri->to_string(), "https://h.test/a/b?x=1&y");
  EXPECT_EQ(parse_request_uri("/p")->query(), std::nullopt);
  EXPECT_EQ(parse_request_uri("/p")->to_string(), "/p");
}

}  // namespace
}  // namespace vantrel::protocols::http2
