// The request composer's sender and the onboarding check through the real
// program: `send_request` and `run_onboarding_curl` called over the interface
// server reach a local origin through the program's own proxy, and the
// exchange is recorded as a session like any other.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "support/origin_server.hpp"

namespace vantrel::e2e::request_sender {

using vantrel::test::FixedResponse;
using vantrel::test::OriginServer;

class RequestSenderE2eTest : public HeadlessFixture {
 protected:
  void SetUp() override {
    HeadlessFixture::SetUp();
    store_settings(true);
    origin_.add_fixed("/composed", FixedResponse{201, "Made", {{"Content-Type", "text/plain"}}, "composed body"});
    origin_.add_fixed("/onboarding", FixedResponse{200, "OK", {}, "  vantrel works \n"});
    program_.emplace(root_, home_, config_dir_, "vantrel");
    ASSERT_TRUE(program_->logged(started_line(port_))) << program_->report();
    ASSERT_TRUE(eventually([&] { return !read_file(data_dir() / "interface.json").empty(); }));
    const auto info = nlohmann::json::parse(read_file(data_dir() / "interface.json"));
    url_ = info.at("url").get<std::string>();
    token_ = info.at("token").get<std::string>();
  }
  void TearDown() override {
    if (!program_) return;
    expect_clean_stop(*program_, port_);
    if (HasFailure()) ADD_FAILURE() << program_->report();
  }

  std::string origin_url(const std::string& path) const {
    return "http://localhost:" + std::to_string(origin_.port()) + path;
  }
  std::string proxy() const { return "127.0.0.1:" + std::to_string(port_); }

  OriginServer origin_;
  std::optional<Program> program_;
  std::string url_;
  std::string token_;
};

TEST_F(RequestSenderE2eTest, SendRequestFetchesThroughTheProxyAndTheExchangeIsRecorded) {
  const nlohmann::json params = {{"url", origin_url("/composed?q=1")},
                                 {"method", "POST"},
                                 {"headers", {{"X-Composer", "yes"}}},
                                 {"body", "payload"},
                                 {"proxy", "http://" + proxy()}};
  const IpcReply reply = ipc_call(url_, token_, "send_request", nlohmann::json{{"params", params}}.dump());
  ASSERT_EQ(reply.status, "200") << reply.body;
  const auto got = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : got.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "status_text", "headers", "body", "body_base64", "is_binary",
                                            "time", "size"}));
  EXPECT_EQ(got.at("status"), 201);
  EXPECT_EQ(got.at("status_text"), "Created");
  EXPECT_EQ(got.at("body"), "composed body");
  EXPECT_EQ(got.at("body_base64"), nullptr);
  EXPECT_EQ(got.at("is_binary"), false);
  EXPECT_EQ(got.at("size"), 13);
  EXPECT_EQ(got.at("headers").at("content-type"), "text/plain");

  ASSERT_EQ(origin_.request_heads().size(), 1u);
  const std::string head = origin_.request_heads()[0];
  EXPECT_TRUE(head.starts_with("POST /composed?q=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("x-composer: yes\r\n"), std::string::npos) << head;
  EXPECT_EQ(await_count("SELECT count(*) FROM sessions WHERE url = '" + origin_url("/composed?q=1") + "'", 1), 1);

  // The command's own failures travel as its error text.
  const nlohmann::json refused = {{"url", origin_url("/composed")}, {"method", "GET"}, {"headers", nlohmann::json::object()},
                                  {"proxy", "ftp://" + proxy()}};
  const IpcReply error = ipc_call(url_, token_, "send_request", nlohmann::json{{"params", refused}}.dump());
  EXPECT_EQ(error.body, R"("Proxy error: Unsupported proxy scheme 'ftp'. Use http, https, socks5 or socks5h")");
  EXPECT_EQ(origin_.request_heads().size(), 1u);
}

TEST_F(RequestSenderE2eTest, TheOnboardingRequestGoesThroughTheProxy) {
  const nlohmann::json params = {{"host", " 127.0.0.1 "}, {"port", port_}, {"url", origin_url("/onboarding")}};
  const IpcReply reply = ipc_call(url_, token_, "run_onboarding_curl", nlohmann::json{{"params", params}}.dump());
  EXPECT_EQ(reply.body, R"({"success":true,"exit_code":0,"stdout":"vantrel works","stderr":null,"error":null})");
  EXPECT_EQ(await_count("SELECT count(*) FROM sessions WHERE url = '" + origin_url("/onboarding") + "'", 1), 1);

  const nlohmann::json bad_port = {{"host", "127.0.0.1"}, {"port", 70000}, {"url", origin_url("/onboarding")}};
  const IpcReply refused = ipc_call(url_, token_, "run_onboarding_curl", nlohmann::json{{"params", bad_port}}.dump());
  EXPECT_EQ(refused.status, "400");
  EXPECT_NE(refused.body.find("invalid args `params` for command `run_onboarding_curl`"), std::string::npos)
      << refused.body;
}

}  // namespace vantrel::e2e::request_sender
