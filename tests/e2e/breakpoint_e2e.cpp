// Breakpoints of `vantrel --headless` answered with resolve_breakpoint the way
// the interface answers them, over the traffic of real clients: a URL edited
// at a request hit sends the request where it now names (plain HTTP, and
// inside an intercepted tunnel over HTTP/1.1 and HTTP/2) and the session is
// recorded under it; a client that leaves while its response is held leaves
// no second hold behind, and the hold's slot is free again.
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "rules/forward_config.hpp"
#include "support/origin_server.hpp"
#include "support/tls_test_server.hpp"
#include "utils/text.hpp"

namespace {

using namespace vantrel::e2e;
using nlohmann::json;
using vantrel::test::FixedResponse;
using vantrel::test::ProcessResult;
using vantrel::test::TestRoutes;

// A client run beside the test, which answers the hold it waits at.
class BackgroundCurl {
 public:
  explicit BackgroundCurl(std::vector<std::string> argv)
      : thread_([this, argv = std::move(argv)] { result_ = vantrel::test::run_process(argv); }) {}
  ~BackgroundCurl() {
    if (thread_.joinable()) thread_.join();
  }
  ProcessResult finish() {
    thread_.join();
    return result_;
  }

 private:
  ProcessResult result_;
  std::thread thread_;
};

vantrel::rules::ForwardRuleConfig breakpoint_rule(const std::string& id, const std::string& path,
                                                  vantrel::rules::BreakpointMode mode) {
  namespace rules = vantrel::rules;
  rules::ForwardRuleConfig rule;
  rule.id = id;
  rule.description = id;
  rule.enabled = true;
  rule.match.path = rules::StringMatcherConfig{rules::StringMatcherTypeConfig::Wildcard, path};
  rules::rule_action::Breakpoint breakpoint;
  breakpoint.mode = mode;
  breakpoint.timeout_sec = 60;
  rule.actions = {rules::RuleActionConfig{breakpoint}};
  return rule;
}

constexpr std::size_t kHeldBodySize = 512 * 1024;

class BreakpointEditTest : public CommandsFixture {
 protected:
  void SetUp() override {
    HeadlessFixture::SetUp();
    for (TestRoutes* origin : std::initializer_list<TestRoutes*>{&first_, &tls_first_}) {
      origin->add_fixed("/bpreq/two", FixedResponse{200, "OK", {}, "first"});
      origin->add_fixed("/changed/path", FixedResponse{200, "OK", {}, "first"});
      // Large enough that writing it to a client that has gone fails.
      origin->add_fixed("/bpresp/big", FixedResponse{200, "OK", {{"Content-Type", "text/plain"}},
                                                     std::string(kHeldBodySize, 'b')});
    }
    for (TestRoutes* origin : std::initializer_list<TestRoutes*>{&second_, &tls_second_}) {
      origin->add_fixed("/changed/path", FixedResponse{200, "OK", {}, "second"});
    }
    // Loopback is not bypassed: every request here meets the rules.
    store_settings(true, "127.0.0.1", false);
    auto store = vantrel::core::init_config_store(document_path());
    ASSERT_TRUE(store) << store.error();
    auto document = (*store)->load_document();
    document.forward_rules = {breakpoint_rule("edit-url", "/bpreq/*", vantrel::rules::BreakpointMode::Request),
                              breakpoint_rule("hold-response", "/bpresp/*", vantrel::rules::BreakpointMode::Response)};
    ASSERT_TRUE((*store)->save_document(document));
    // The proxy checks the TLS origins as any destination: against the roots it is told to trust.
    ASSERT_TRUE(write_file(root_ / "origins-ca.pem", tls_first_.ca_pem() + tls_second_.ca_pem()));

    start_program({"SSL_CERT_FILE=" + (root_ / "origins-ca.pem").string()});
  }

  // curl through the proxy, trusting its root; `options` before the URL.
  BackgroundCurl curl(const std::string& url, std::vector<std::string> options = {}, int max_time = 20) const {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", std::to_string(max_time), "-x",
                                     "http://127.0.0.1:" + std::to_string(port_), "--cacert", root_ca().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    return BackgroundCurl(std::move(argv));
  }

  // The one hit waiting, once there is one.
  json await_hit() const {
    json hits;
    EXPECT_TRUE(eventually([&] {
      hits = json::parse(body("get_pending_breakpoint_hits"));
      return hits.size() == 1;
    })) << hits.dump();
    return hits.size() == 1 ? hits[0] : json::object();
  }
  void resolve(const json& hit, const std::string& action, const json& patch = nullptr) const {
    json decision = {{"hit_id", hit.value("hit_id", "")}, {"action", action}};
    if (!patch.is_null()) decision["patch"] = patch;
    EXPECT_EQ(body("resolve_breakpoint", json{{"decision", decision}}.dump()), "null");
  }

  vantrel::test::OriginServer first_;
  vantrel::test::OriginServer second_;
  vantrel::test::TlsTestServer tls_first_{{.alpn = {"http/1.1"}}};
  vantrel::test::TlsTestServer tls_second_{{.alpn = {"http/1.1"}}};
};

TEST_F(BreakpointEditTest, AUrlEditedAtTheHitDecidesWhereTheRequestGoesAndHowItIsRecorded) {
  trust_root();
  struct Case {
    std::string name;
    bool tls;
    std::vector<std::string> curl_options;
  };
  const Case cases[] = {
      {"plain http", false, {}},
      {"https intercepted, http/1.1", true, {"--http1.1"}},
      {"https intercepted, h2", true, {"--http2"}},
  };
  std::map<std::string, int> sent_to;  // sessions recorded under each edited URL
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRoutes& from = c.tls ? static_cast<TestRoutes&>(tls_first_) : first_;
    TestRoutes& to = c.tls ? static_cast<TestRoutes&>(tls_second_) : second_;
    const std::string scheme = c.tls ? "https" : "http";
    // The certificates of the TLS origins name localhost.
    const std::string host = c.tls ? "localhost" : "127.0.0.1";
    const std::string to_authority = host + ":" + std::to_string(c.tls ? tls_second_.port() : second_.port());
    const std::string from_url =
        scheme + "://" + host + ":" + std::to_string(c.tls ? tls_first_.port() : first_.port()) + "/bpreq/two?a=1";
    const std::string to_url = scheme + "://" + to_authority + "/changed/path?x=9";
    const std::size_t from_before = from.request_heads().size();
    const std::size_t to_before = to.request_heads().size();

    BackgroundCurl client = curl(from_url, c.curl_options);
    const json hit = await_hit();
    ASSERT_EQ(hit.value("stage", ""), "request") << hit.dump();
    // What the interface sends back on "提交修改": the method and the URL
    // edited, every header as it was shown, Host among them.
    const json patch = {{"method", "POST"}, {"url", to_url}, {"headers", hit.at("request").at("headers")}};
    resolve(hit, "continue_with_patch", patch);

    const ProcessResult got = client.finish();
    EXPECT_EQ(got.exit_code, 0) << got.out;
    EXPECT_EQ(got.out, "second");
    EXPECT_EQ(from.request_heads().size(), from_before) << from.request_heads().back();
    const std::vector<std::string> heads = to.request_heads();
    ASSERT_EQ(heads.size(), to_before + 1);
    const std::string head = vantrel::utils::ascii_lowercase(heads.back());
    EXPECT_TRUE(head.starts_with("post /changed/path?x=9 http/1.1\r\n")) << heads.back();
    EXPECT_EQ(count(head, "\r\nhost: "), 1) << heads.back();
    EXPECT_NE(head.find("\r\nhost: " + to_authority + "\r\n"), std::string::npos) << heads.back();

    // The session is the request as it went, under the URL it went to.
    const int sent = ++sent_to[to_url];
    EXPECT_EQ(await_count("SELECT count(*) FROM sessions WHERE method = 'POST' AND url = '" + to_url + "'", sent), sent)
        << query("SELECT method, url FROM sessions");
    EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE url LIKE '%/bpreq/%'"), 0)
        << query("SELECT method, url FROM sessions");
  }
}

// curl gives up while its response is held; the user then answers the hold.
TEST_F(BreakpointEditTest, AClientGoneWhileItsResponseIsHeldLeavesNoSecondHoldAndFreesTheSlot) {
  // One slot: a hold left behind would refuse the next one.
  EXPECT_EQ(body("update_breakpoint_runtime_config", R"({"config":{"max_pending":1}})"), "null");
  const std::string base = "http://127.0.0.1:" + std::to_string(first_.port()) + "/bpresp/big?";
  struct Case {
    std::string decision;
    bool edit;
  };
  for (const Case& c : {Case{"continue", false}, Case{"continue_with_patch", true}}) {
    SCOPED_TRACE(c.decision);
    const std::string url = base + c.decision;
    const int holds_before = count(program_->output(), "[Breakpoint] hit queued");
    BackgroundCurl leaving = curl(url, {}, 2);
    const json hit = await_hit();
    ASSERT_EQ(hit.value("stage", ""), "response") << hit.value("hit_id", "");
    const ProcessResult gone = leaving.finish();
    EXPECT_EQ(gone.exit_code, 28) << gone.out.size() << " bytes came";  // curl's "operation timed out"
    json patch = nullptr;
    if (c.edit) patch = {{"status_code", 202}, {"headers", hit.at("response").at("headers")}};
    resolve(hit, c.decision, patch);

    // Nothing is held again for the session whose client has gone.
    EXPECT_FALSE(eventually([&] { return body("get_pending_breakpoint_hits") != "[]"; }, 1500ms))
        << body("get_pending_breakpoint_hits").substr(0, 2000);
    EXPECT_EQ(count(program_->output(), "[Breakpoint] hit queued"), holds_before + 1);
    const std::string where = " FROM sessions WHERE url = '" + url + "'";
    // A cancel, not a failure answered through the response rules.
    EXPECT_EQ(await_count("SELECT count(*)" + where + " AND state = 'completed'", 1), 1);
    EXPECT_EQ(query("SELECT status_code" + where), "499") << query("SELECT *" + where);
  }

  // The slot is free: a client that stays is held, and gets its answer.
  BackgroundCurl staying = curl(base + "stays");
  const json hit = await_hit();
  EXPECT_EQ(hit.value("stage", ""), "response");
  resolve(hit, "continue");
  const ProcessResult got = staying.finish();
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.out.size(), kHeldBodySize);
}

}  // namespace
