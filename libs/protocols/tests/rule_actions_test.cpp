// The proxy's own answers (content, local files and listings, rejects, the
// offline and failure replies), forward-to-URL targets and the rule traces.
#include "protocols/engines/shared/rule_actions.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "protocols/engines/http1/synthetic.hpp"
#include "rules/rule_outcome.hpp"
#include "support/log_capture.hpp"
#include "support/rule_settings.hpp"
#include "utils/process_registry.hpp"
#include "utils/runtime.hpp"

namespace vantrel::protocols::shared {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kActionsTarget = "vantrel_protocols::engines::shared::rule_actions";
constexpr std::string_view kHttpsTarget = "vantrel_protocols::engines::https::engine";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPageHead = "<!doctype html><html><head><meta charset=\"utf-8\">";
constexpr std::string_view kPageTail = "</ul><hr></body></html>";

std::string text_of(const SyntheticResponse& r) { return {r.body.begin(), r.body.end()}; }

std::string header(const SyntheticResponse& r, std::string_view name) {
  const std::string* v = r.headers.find(name);
  return v ? *v : "<absent>";
}

std::vector<std::string> header_names(const SyntheticResponse& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  return names;
}

// The start of a listing page for `dir`, up to the first entry.
std::string page_start(std::string_view title) {
  return std::string(kPageHead) + "<title>" + std::string(title) + "</title></head><body><h1>" + std::string(title) +
         "</h1><hr><ul>";
}

// ---------------------------------------------------------------------------
// Header set, content, reject, offline, failure

TEST(SyntheticResponseHeadersTest, FixedFieldsThenExtrasByNameWithoutCase) {
  // A rule's lower-case name replaces the fixed field: one Content-Type, not two.
  const utils::HeaderMap extra{{"content-type", "x/lower"}, {"Content-Length", "7"}, {"X-A", "1"}};
  const utils::HeaderMap headers = synthetic_response_headers("text/plain", 12, extra);
  EXPECT_EQ(headers, (utils::HeaderMap{{"Content-Type", "x/lower"},
                                       {"Content-Length", "7"},
                                       {"Connection", "close"},
                                       {"X-A", "1"}}));
  EXPECT_EQ(synthetic_response_headers("a/b", 0),
            (utils::HeaderMap{{"Content-Type", "a/b"}, {"Content-Length", "0"}, {"Connection", "close"}}));
}

TEST(SyntheticContentResponseTest, ContentTypeGivenOrGuessed) {
  struct Case {
    const char* content;
    std::optional<std::string> content_type;
    const char* expected;
  };
  const Case cases[] = {
      {"", std::nullopt, "text/plain"},
      {"", "", ""},  // an empty given type is sent as it is
      {"  \n{\"a\": 1}", std::nullopt, "application/json"},
      {"{\"a\": 1} ", std::nullopt, "text/plain"},  // the brace must end the text
      {"[1, 2]", std::nullopt, "application/json"},
      {"{not json}", std::nullopt, "text/plain"},
      {"<!DOCTYPE html><p>", std::nullopt, "text/html"},
      {"<html>", std::nullopt, "text/html"},
      {"<!doctype html>", std::nullopt, "text/plain"},  // case-sensitive
      {"<?xml version=\"1.0\"?><a/>", std::nullopt, "application/xml"},
      {"{\"a\": 1}", "text/x-mine", "text/x-mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto r = synthetic_content_response(c.content, c.content_type, 200, std::nullopt);
    EXPECT_EQ(header(r, "Content-Type"), c.expected);
  }
}

TEST(SyntheticContentResponseTest, BodyStatusLengthAndExtras) {
  const auto r = synthetic_content_response("你好", std::nullopt, 418, utils::HeaderMap{{"X-Rule", "1"}});
  EXPECT_EQ(text_of(r), "你好");
  EXPECT_EQ(r.status_code, 418);
  EXPECT_EQ(header(r, "Content-Length"), "6");
  EXPECT_EQ(header(r, "Connection"), "close");
  EXPECT_EQ(header(r, "X-Rule"), "1");
  EXPECT_FALSE(r.is_error);
  EXPECT_FALSE(r.error_message.has_value());
  EXPECT_TRUE(r.set_cookies.empty());
}

TEST(BuildRejectResponseTest, ReasonOrStandardText) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> reason;
    const char* body;
    const char* length;
  };
  const Case cases[] = {
      {403, std::nullopt, "Request rejected by forward rule", "32"},
      {403, "", "", "0"},
      {429, "slow down", "slow down", "9"},
  };
  for (const auto& c : cases) {
    const auto r = build_reject_response(c.status, c.reason);
    EXPECT_EQ(text_of(r), c.body);
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_EQ(header_names(r), (std::vector<std::string>{"Content-Type", "Content-Length", "Connection"}));
    EXPECT_EQ(header(r, "Content-Type"), "text/plain");
    EXPECT_EQ(header(r, "Content-Length"), c.length);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.error_message, "Request rejected by forward rule with status " + std::to_string(c.status));
  }
  EXPECT_EQ(http1::to_http1_response(build_reject_response(403, std::nullopt)).reason_phrase, "Forbidden");
}

TEST(SimulatedOfflineResponseTest, FourFieldsAndTheMarker) {
  const auto r = simulated_offline_response();
  EXPECT_EQ(r.status_code, 503);
  EXPECT_EQ(text_of(r), "Simulated offline network");
  EXPECT_EQ(r.headers, (utils::HeaderMap{{"Content-Type", "text/plain"},
                                         {"Content-Length", "25"},
                                         {"Connection", "close"},
                                         {"X-Vantrel-Simulated", "offline"}}));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.error_message, "Simulated offline network");
  EXPECT_EQ(http1::to_http1_response(r).reason_phrase, "Service Unavailable");
}

TEST(SyntheticErrorResponseTest, MessageIsBodyAndError) {
  const auto empty = synthetic_error_response("");
  EXPECT_TRUE(empty.body.empty());
  EXPECT_EQ(header(empty, "Content-Length"), "0");
  EXPECT_EQ(empty.status_code, 599);
  EXPECT_EQ(empty.error_message, "");
  EXPECT_TRUE(empty.is_error);

  const auto r = synthetic_error_response("断点已中止");
  EXPECT_EQ(text_of(r), "断点已中止");
  EXPECT_EQ(header(r, "Content-Length"), "15");
  EXPECT_EQ(header(r, "Content-Type"), "text/plain");
  EXPECT_EQ(r.error_message, "断点已中止");
  EXPECT_EQ(http1::to_http1_response(r).reason_phrase, "Unknown");
}

TEST(EscapeHtmlTest, FourCharactersAmpersandFirst) {
  EXPECT_EQ(escape_html("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(escape_html("&lt;"), "&amp;lt;");
  EXPECT_EQ(escape_html("plain 文字"), "plain 文字");
}

TEST(LocalFileContentTypeTest, GivenTypeThenExtensionTables) {
  struct Case {
    std::optional<std::string> given;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "/srv/page.JSON", "application/json; charset=utf-8"},
      {std::nullopt, "/srv/clip.mid", "audio/midi"},
      {std::nullopt, "/srv/clip.MID", "application/octet-stream"},
      {std::nullopt, "/srv/index.html", "text/html; charset=utf-8"},
      {std::nullopt, "/srv/logo.png", "image/png"},
      {std::nullopt, "/srv/README", "application/octet-stream"},
      {std::nullopt, "/srv/.hidden", "application/octet-stream"},
      {std::nullopt, "/srv/v1.d/README", "application/octet-stream"},
      {"text/x-mine", "/srv/README", "text/x-mine"},
      {"", "/srv/a.html", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(local_file_content_type(c.given, c.path), c.expected) << c.path;
}

// ---------------------------------------------------------------------------
// Forward to URL

TEST(ApplyForwardToUrlTest, ResolvesTargets) {
  struct Case {
    const char* request;
    const char* target;
    ForwardToUrlResult expected;
  };
  const Case cases[] = {
      {"http://a.example:8080/orig?q=1", "https://b.example/x",
       {"https", "b.example", "b.example:443", "/x", "https://b.example/x", 443}},
      {"http://a.example/", "HTTPS://B.Example:8443/A?k=v#frag",
       {"https", "b.example", "b.example:8443", "/A?k=v", "HTTPS://B.Example:8443/A?k=v#frag", 8443}},
      // A TLS WebSocket target defaults to the TLS port.
      {"http://a.example/", "wss://b.example/s", {"wss", "b.example", "b.example:443", "/s", "wss://b.example/s", 443}},
      {"http://a.example/", "ws://b.example/s", {"ws", "b.example", "b.example:80", "/s", "ws://b.example/s", 80}},
      // A path keeps the request's scheme and host but not its port.
      {"http://a.example:8080/orig", "/api?x=1#f",
       {"http", "a.example", "a.example:80", "/api?x=1", "http://a.example/api?x=1#f", 80}},
      // "//" keeps the scheme and takes host and port from the target.
      {"https://a.example:9443/", "//c.example:81/y", {"https", "c.example", "c.example:81", "/y", "https://c.example:81/y", 81}},
      // An IPv4 address cannot start a scheme: the request's is put in front.
      {"http://a.example/", "127.0.0.1:9000/p", {"http", "127.0.0.1", "127.0.0.1:9000", "/p", "http://127.0.0.1:9000/p", 9000}},
      {"https://a.example/", "b.example/p", {"https", "b.example", "b.example:443", "/p", "https://b.example/p", 443}},
      {"http://a.example/", "http://[::1]:9/x", {"http", "[::1]", "[::1]:9", "/x", "http://[::1]:9/x", 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = apply_forward_to_url(c.request, c.target);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(ApplyForwardToUrlTest, Errors) {
  struct Case {
    const char* request;
    const char* target;
    const char* message;
  };
  const Case cases[] = {
      // A host name before the colon reads as a scheme: there is no host.
      {"http://a.example/", "localhost:9000/p", "Invalid HTTP request: ForwardToUrl缺少主机名"},
      {"http://a.example/", "mailto:x@y", "Invalid HTTP request: ForwardToUrl缺少主机名"},
      {"http://a.example/", "bad host/x", "Invalid HTTP request: Invalid forward URL: invalid domain character"},
      {"/relative", "http://b/", "Invalid HTTP request: Invalid forward URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = apply_forward_to_url(c.request, c.target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), utils::ProxyError::Kind::InvalidHttpRequest);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  EXPECT_EQ(std::string_view("ForwardToUrl缺少主机名").size(), 27u);
}

TEST(ApplyForwardToUrlTest, DebugEventNamesOldAndNewTarget) {
  testing_support::LogCapture logs;
  ASSERT_TRUE(apply_forward_to_url("http://a.example/x", "/y").has_value());
  // Queries and user-info stay out of the log; the result keeps them.
  auto secret = apply_forward_to_url("http://u:pw@a.example/x?token=1", "https://k:pw@b.example:8443/z?key=2#f");
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->path, "/z?key=2");
  ASSERT_FALSE(apply_forward_to_url("http://a.example/x", "mailto:q").has_value());
  ASSERT_EQ(logs.messages(kActionsTarget),
            (std::vector<std::string>{
                "ForwardToUrlResult apply_forward_to_url old_url=http://a.example/x new_url=/y new_scheme=http "
                "new_host=a.example new_port=80 new_target_addr=a.example:80 new_path=/y "
                "new_full_url=http://a.example/y",
                "ForwardToUrlResult apply_forward_to_url old_url=http://a.example/x "
                "new_url=https://b.example:8443/z new_scheme=https new_host=b.example new_port=8443 "
                "new_target_addr=b.example:8443 new_path=/z new_full_url=https://b.example:8443/z"}))
      << logs.joined();
  EXPECT_TRUE(logs.lines().front().starts_with("DEBUG ")) << logs.joined();
}

// ---------------------------------------------------------------------------
// Rule traces of the HTTPS engine

TEST(HttpsRuleTraceTest, MapRemoteRewriteGoesToTheHttpsEngine) {
  utils::ScopedProcessRegistry registry;
  testing_support::apply_rule_logging(false);
  testing_support::LogCapture logs;
  trace_map_remote_rewrite(https_engine_log(), "s-1", "https://a/x", "http://b/y", true, false);
  trace_map_remote_rewrite(https_engine_log(), "s-2", "https://u:p@a/x?t=1", "wss://b/y#f", false, true);
  EXPECT_EQ(logs.messages(kHttpsTarget),
            (std::vector<std::string>{"[规则转发][map_remote_rewrite] session_id=s-1 original_url=https://a/x "
                                      "effective_upstream_url=http://b/y scheme_changed=true "
                                      "is_websocket_upgrade=false",
                                      "[规则转发][map_remote_rewrite] session_id=s-2 original_url=https://a/x "
                                      "effective_upstream_url=wss://b/y scheme_changed=false "
                                      "is_websocket_upgrade=true"}));
  EXPECT_TRUE(logs.lines().front().starts_with("INFO ")) << logs.joined();
}

TEST(HttpsRuleTraceTest, WebsocketSkipNeedsRuleLoggingAndPendingWork) {
  utils::ScopedProcessRegistry registry;
  rules::RuleApplyOutcome pending;
  pending.map_local.emplace();
  pending.map_local->file_path = "/srv/a";
  const rules::RuleApplyOutcome idle;
  const std::string expected =
      "[规则追踪][websocket_upgrade_skip_response] session_id=s-3 reason=protocol_upgraded_to_websocket";
  struct Case {
    bool logging;
    const rules::RuleApplyOutcome* outcome;
    bool written;
  };
  const Case cases[] = {{true, &pending, true}, {false, &pending, false}, {true, &idle, false}};
  for (const auto& c : cases) {
    testing_support::apply_rule_logging(c.logging);
    testing_support::LogCapture logs;
    trace_websocket_upgrade_skip_response(https_engine_log(), "s-3", *c.outcome);
    const auto messages = logs.messages(kHttpsTarget);
    EXPECT_EQ(messages, c.written ? std::vector<std::string>{expected} : std::vector<std::string>{});
  }
  testing_support::apply_rule_logging(false);
}

// ---------------------------------------------------------------------------
// Map local

struct MapLocalCall {
  std::string file_path = {};
  std::optional<std::string> content_type = {};
  std::uint16_t status_code = 200;
  std::optional<std::uint16_t> missing_status_code = {};
  std::optional<utils::HeaderMap> headers = {};
  std::optional<std::string> base_dir = {};
  std::uint64_t body_size_limit = 1 << 20;
};

class MapLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(::testing::TempDir()) /
            (std::string("rule_actions_") + info->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string path(std::string_view rel) const { return (root_ / rel).string(); }
  void write(std::string_view rel, std::string_view content) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  void mkdir(std::string_view rel) const { fs::create_directories(root_ / rel); }

  SyntheticResponse serve(MapLocalCall c) {
    return utils::block_on(runtime_, build_terminal_action_response(
                                         std::move(c.file_path), std::move(c.content_type), c.status_code,
                                         c.missing_status_code, std::move(c.headers), std::move(c.base_dir),
                                         c.body_size_limit));
  }
  utils::Result<std::string> listing(std::string dir) {
    return utils::block_on(runtime_, render_directory_listing(std::move(dir)));
  }

  fs::path root_;
  utils::Runtime runtime_{utils::RuntimeOptions{1, 2}};
};

TEST_F(MapLocalTest, ServesAFileWithItsStatusAndType) {
  write("page.JSON", "{\"ok\":true}");
  const auto r = serve({.file_path = path("page.JSON"), .status_code = 201});
  EXPECT_EQ(r.status_code, 201);
  EXPECT_EQ(text_of(r), "{\"ok\":true}");
  EXPECT_EQ(r.headers, (utils::HeaderMap{{"Content-Type", "application/json; charset=utf-8"},
                                         {"Content-Length", "11"},
                                         {"Connection", "close"}}));
  EXPECT_FALSE(r.is_error);
  EXPECT_FALSE(r.error_message.has_value());

  write("blob", "x");
  EXPECT_EQ(header(serve({.file_path = path("blob")}), "Content-Type"), "application/octet-stream");
  EXPECT_EQ(header(serve({.file_path = path("blob"), .content_type = "text/x-given"}), "Content-Type"), "text/x-given");
}

TEST_F(MapLocalTest, ExtraHeadersReplaceNamesWithoutCase) {
  write("a.txt", "hello");
  const auto r = serve({.file_path = path("a.txt"),
                        .headers = utils::HeaderMap{{"content-type", "x/extra"}, {"Content-Length", "99"}}});
  EXPECT_EQ(r.headers, (utils::HeaderMap{{"Content-Type", "x/extra"},
                                         {"Content-Length", "99"},
                                         {"Connection", "close"}}));
  // Failure answers carry the extra headers too.
  const auto missing = serve({.file_path = path("none"), .headers = utils::HeaderMap{{"X-A", "1"}}});
  EXPECT_EQ(header(missing, "X-A"), "1");
}

TEST_F(MapLocalTest, MissingPathIsCaseAWithTheMissingStatus) {
  const std::string p = path("nothing/here.txt");
  const auto r = serve({.file_path = p, .status_code = 200});
  EXPECT_EQ(r.status_code, 404);
  EXPECT_EQ(text_of(r), "MapLocal文件不存在: " + p);
  EXPECT_EQ(header(r, "Content-Type"), "text/plain");
  EXPECT_EQ(header(r, "Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(header(r, "Connection"), "close");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.error_message, "MapLocal文件读取失败: No such file or directory (os error 2)");

  EXPECT_EQ(serve({.file_path = p, .missing_status_code = 410}).status_code, 410);
}

TEST_F(MapLocalTest, DirectoryServesItsIndexFile) {
  write("site/index.html", "<h1>home</h1>");
  const auto r = serve({.file_path = path("site"), .status_code = 202});
  EXPECT_EQ(r.status_code, 202);
  EXPECT_EQ(text_of(r), "<h1>home</h1>");
  EXPECT_EQ(header(r, "Content-Type"), kHtml);
  EXPECT_FALSE(r.is_error);
  // A trailing separator is not doubled.
  EXPECT_EQ(text_of(serve({.file_path = path("site") + "/"})), "<h1>home</h1>");
}

TEST_F(MapLocalTest, GivenContentTypeCoversFilesIndexAndListingButNotErrors) {
  write("f.html", "f");
  write("withindex/index.html", "i");
  mkdir("bare");
  const std::optional<std::string> json = "application/json";
  EXPECT_EQ(header(serve({.file_path = path("f.html"), .content_type = json}), "Content-Type"), *json);
  EXPECT_EQ(header(serve({.file_path = path("withindex"), .content_type = json}), "Content-Type"), *json);
  EXPECT_EQ(header(serve({.file_path = path("bare"), .content_type = json}), "Content-Type"), *json);
  EXPECT_EQ(header(serve({.file_path = path("gone"), .content_type = json}), "Content-Type"), "text/plain");
}

TEST_F(MapLocalTest, EmptyDirectoryListing) {
  mkdir("empty");
  const std::string p = path("empty");
  const auto r = serve({.file_path = p, .status_code = 200});
  EXPECT_EQ(text_of(r), page_start("Index of " + p) + std::string(kPageTail));
  EXPECT_EQ(header(r, "Content-Type"), kHtml);
  EXPECT_EQ(header(r, "Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(kPageHead.size(), 49u);
  EXPECT_EQ(kPageTail.size(), 23u);
}

TEST_F(MapLocalTest, ListingIsSortedByBytesWithDirectorySlash) {
  for (const char* name : {"b.txt", "B.txt", "a.txt", "dir-x", ".hidden"}) write(std::string("l/") + name, "x");
  mkdir("l/dir");
  mkdir("l/index.html");  // not a file: the directory is listed
  const std::string p = path("l");
  const auto r = serve({.file_path = p});
  EXPECT_EQ(text_of(r), page_start("Index of " + p) +
                            "<li><a href=\"./.hidden\">.hidden</a></li>"
                            "<li><a href=\"./B.txt\">B.txt</a></li>"
                            "<li><a href=\"./a.txt\">a.txt</a></li>"
                            "<li><a href=\"./b.txt\">b.txt</a></li>"
                            "<li><a href=\"./dir-x\">dir-x</a></li>"
                            "<li><a href=\"./dir/\">dir/</a></li>"
                            "<li><a href=\"./index.html/\">index.html/</a></li>" +
                            std::string(kPageTail));
}

TEST_F(MapLocalTest, ListingLinksAreEncodedAndTextsEscaped) {
  struct Case {
    const char* name;
    const char* item;
  };
  const Case cases[] = {
      {"R&D.txt", "<li><a href=\"./R%26D.txt\">R&amp;D.txt</a></li>"},
      {"a<b>\"c\".txt", "<li><a href=\"./a%3Cb%3E%22c%22.txt\">a&lt;b&gt;&quot;c&quot;.txt</a></li>"},
      {"it's", "<li><a href=\"./it%27s\">it's</a></li>"},
      {"sp ace", "<li><a href=\"./sp%20ace\">sp ace</a></li>"},
      {"#a", "<li><a href=\"./%23a\">#a</a></li>"},
      {"?b", "<li><a href=\"./%3Fb\">?b</a></li>"},
      {"javascript:x", "<li><a href=\"./javascript%3Ax\">javascript:x</a></li>"},
      {"100%", "<li><a href=\"./100%25\">100%</a></li>"},
      {"文", "<li><a href=\"./%E6%96%87\">文</a></li>"},
  };
  for (const auto& c : cases) write(std::string("e/") + c.name, "x");
  mkdir("e/s&d");
  const std::string page = text_of(serve({.file_path = path("e")}));
  for (const auto& c : cases) EXPECT_NE(page.find(c.item), std::string::npos) << c.name << "\n" << page;
  EXPECT_NE(page.find("<li><a href=\"./s%26d/\">s&amp;d/</a></li>"), std::string::npos) << page;
}

TEST_F(MapLocalTest, ListingTitleIsThePathAsWrittenEscaped) {
  mkdir("R&D");
  const std::string p = path("R&D") + "/";
  const std::string page = text_of(serve({.file_path = p}));
  const std::string escaped = "Index of " + escape_html(p);
  EXPECT_TRUE(page.starts_with(page_start(escaped))) << page;
}

TEST_F(MapLocalTest, LinksAreListedByNameNotFollowed) {
  write("outside/secret.txt", "s");
  mkdir("outside/sub");
  mkdir("m");
  fs::create_directory_symlink(root_ / "outside/sub", root_ / "m/linkdir");
  fs::create_symlink(root_ / "outside/secret.txt", root_ / "m/linkfile");
  fs::create_symlink(root_ / "nowhere", root_ / "m/dangling");
  const auto r = serve({.file_path = path("m")});
  EXPECT_EQ(text_of(r), page_start("Index of " + path("m")) +
                            "<li><a href=\"./dangling\">dangling</a></li>"
                            "<li><a href=\"./linkdir\">linkdir</a></li>"
                            "<li><a href=\"./linkfile\">linkfile</a></li>" +
                            std::string(kPageTail));
}

TEST_F(MapLocalTest, MappedDirectoryRefusesLinksLeadingOut) {
  write("outside/secret.txt", "secret");
  write("outside/index.html", "secret index");
  write("m/inside.txt", "inside");
  mkdir("m/sub");
  fs::create_symlink(root_ / "outside/secret.txt", root_ / "m/leak.txt");
  fs::create_symlink(root_ / "m/inside.txt", root_ / "m/alias.txt");
  fs::create_symlink(root_ / "outside/index.html", root_ / "m/sub/index.html");
  const std::string base = path("m");

  const auto leak = serve({.file_path = path("m/leak.txt"), .base_dir = base});
  EXPECT_EQ(leak.status_code, 404);
  EXPECT_EQ(text_of(leak), "MapLocal文件不存在: " + path("m/leak.txt"));
  EXPECT_EQ(leak.error_message, "MapLocal文件读取失败: 非法路径: 指向映射目录之外");
  EXPECT_TRUE(leak.is_error);

  // A link that stays inside is served, and so is the mapped directory itself.
  EXPECT_EQ(text_of(serve({.file_path = path("m/alias.txt"), .base_dir = base})), "inside");
  const auto top = serve({.file_path = base, .base_dir = base + "/"});
  EXPECT_FALSE(top.is_error) << text_of(top);
  EXPECT_NE(text_of(top).find("<li><a href=\"./leak.txt\">leak.txt</a></li>"), std::string::npos);

  // An index file leading out is not served: the directory is listed instead.
  testing_support::LogCapture logs;
  const auto sub = serve({.file_path = path("m/sub"), .base_dir = base});
  EXPECT_FALSE(sub.is_error);
  EXPECT_NE(text_of(sub).find("<li><a href=\"./index.html\">index.html</a></li>"), std::string::npos);
  EXPECT_EQ(text_of(sub).find("secret"), std::string::npos);
  EXPECT_EQ(logs.messages(kActionsTarget),
            std::vector<std::string>{"MapLocal读取 index.html 失败: 非法路径: 指向映射目录之外"});

  // Without a mapped directory a single-file rule's own link is followed.
  EXPECT_EQ(text_of(serve({.file_path = path("m/leak.txt")})), "secret");
}

TEST_F(MapLocalTest, NulInThePathIsRefused) {
  const std::string p = path("a.txt") + std::string(1, '\0') + "x";
  write("a.txt", "a");
  const auto r = serve({.file_path = p, .missing_status_code = 400});
  EXPECT_EQ(r.status_code, 400);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.error_message, "MapLocal文件读取失败: 非法路径: 包含空字符");
}

TEST_F(MapLocalTest, FilesAreServedUpToTheBodySizeLimit) {
  write("ten.bin", "0123456789");
  EXPECT_EQ(text_of(serve({.file_path = path("ten.bin"), .body_size_limit = 10})), "0123456789");
  testing_support::LogCapture logs;
  const auto r = serve({.file_path = path("ten.bin"), .body_size_limit = 9});
  EXPECT_EQ(r.status_code, 404);
  const std::string refused =
      "MapLocal文件读取失败: " + path("ten.bin") + " (file is larger than the body size limit (9 bytes))";
  EXPECT_EQ(text_of(r), refused);
  EXPECT_EQ(logs.messages(kActionsTarget), std::vector<std::string>{refused});
  EXPECT_EQ(logs.count_containing("WARNING "), 1u) << logs.joined();
  EXPECT_EQ(r.error_message, "MapLocal文件读取失败: file is larger than the body size limit (9 bytes)");
  EXPECT_EQ(header(r, "Content-Type"), "text/plain");
  EXPECT_TRUE(r.is_error);
}

TEST_F(MapLocalTest, LargeIndexFileFallsBackToTheListingWithAWarning) {
  write("d/index.html", "0123456789");
  testing_support::LogCapture logs;
  const auto r = serve({.file_path = path("d"), .body_size_limit = 4});
  EXPECT_FALSE(r.is_error);
  EXPECT_TRUE(text_of(r).starts_with(std::string(kPageHead))) << text_of(r);
  EXPECT_EQ(logs.messages(kActionsTarget),
            std::vector<std::string>{"MapLocal读取 index.html 失败: file is larger than the body size limit (4 bytes)"});
  EXPECT_EQ(logs.count_containing("WARNING "), 1u) << logs.joined();
}

TEST_F(MapLocalTest, SpecialFilesAreNotRead) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = path("sock");
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  for (const std::string& p : {path("fifo"), sock_path, std::string("/dev/zero")}) {
    SCOPED_TRACE(p);
    testing_support::LogCapture logs;
    const auto r = serve({.file_path = p, .missing_status_code = 415});
    EXPECT_EQ(r.status_code, 415);
    EXPECT_EQ(text_of(r), "MapLocal文件读取失败: " + p + " (not a regular file)");
    EXPECT_EQ(logs.messages(kActionsTarget), std::vector<std::string>{text_of(r)});
    EXPECT_EQ(r.error_message, "MapLocal文件读取失败: not a regular file");
  }
  ::close(sock);
}

TEST_F(MapLocalTest, FileThatCannotBeReadIsCaseB) {
  // Its metadata reads fine; reading offset 0 fails with EIO, for root too.
  const auto r = serve({.file_path = "/proc/self/mem", .missing_status_code = 500});
  EXPECT_EQ(r.status_code, 500);
  EXPECT_EQ(text_of(r), "MapLocal文件读取失败: /proc/self/mem (Input/output error (os error 5))");
  EXPECT_EQ(r.error_message, "MapLocal文件读取失败: Input/output error (os error 5)");
  EXPECT_TRUE(r.is_error);
}

// What differs from the expected answers for a file and a directory the
// caller may not read ("" when nothing does).
std::string check_unreadable(utils::Runtime& runtime, const std::string& file, const std::string& dir) {
  std::string diff;
  const auto expect = [&diff](const std::string& got, const std::string& want) {
    if (got != want) diff += "got '" + got + "' want '" + want + "'\n";
  };
  auto serve_one = [&runtime](const std::string& p) {
    return utils::block_on(runtime, build_terminal_action_response(p, std::nullopt, 200, 410, std::nullopt,
                                                                   std::nullopt, 1 << 20));
  };
  const auto f = serve_one(file);
  expect(std::to_string(f.status_code), "410");
  expect(text_of(f), "MapLocal文件读取失败: " + file + " (Permission denied (os error 13))");
  expect(f.error_message.value_or(""), "MapLocal文件读取失败: Permission denied (os error 13)");
  const auto d = serve_one(dir);
  expect(std::to_string(d.status_code), "410");
  expect(text_of(d), "MapLocal目录读取失败: " + dir + " (IO error: Permission denied (os error 13))");
  expect(d.error_message.value_or(""), "MapLocal目录读取失败: IO error: Permission denied (os error 13)");
  expect(header(d, "Content-Type"), "text/plain");
  return diff;
}

TEST_F(MapLocalTest, UnreadableFileAndDirectory) {
  write("locked.txt", "x");
  mkdir("locked");
  fs::permissions(root_ / "locked.txt", fs::perms::none);
  fs::permissions(root_ / "locked", fs::perms::owner_exec);
  if (::geteuid() != 0) {
    EXPECT_EQ(check_unreadable(runtime_, path("locked.txt"), path("locked")), "");
  } else {
    // Root reads everything: this test runs once more as an unprivileged
    // user, in a fresh copy of the test program. (A forked copy of a threaded
    // process may only make system calls until it execs; a runtime made in
    // one can hang on a lock another thread held at the fork.)
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=MapLocalTest.UnreadableFileAndDirectory";
    char* argv[] = {self.data(), filter.data(), nullptr};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    constexpr int kCannotReach = 126;
    if (child == 0) {
      if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
        ::execv(argv[0], argv);
        if (errno == EACCES) ::_exit(kCannotReach);
      }
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // A build under a folder only its owner may enter (a checkout in a
    // private temporary folder) cannot be run by another user.
    if (WEXITSTATUS(status) == kCannotReach) {
      fs::permissions(root_ / "locked", fs::perms::owner_all);
      GTEST_SKIP() << "an unprivileged user cannot reach " << self;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged run failed (127: it could not start)";
  }
  fs::permissions(root_ / "locked", fs::perms::owner_all);
}

TEST_F(MapLocalTest, RenderDirectoryListingErrorIsIo) {
  auto missing = listing(path("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), utils::ProxyError::Kind::Io);
  EXPECT_EQ(missing.error().to_string(), "IO error: No such file or directory (os error 2)");
  mkdir("x");
  auto ok = listing(path("x"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, page_start("Index of " + path("x")) + std::string(kPageTail));
}

}  // namespace
}  // namespace vantrel::protocols::shared
