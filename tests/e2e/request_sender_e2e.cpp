// The request composer's sender and the onboarding check through the real
// program: `send_request` and `run_onboarding_curl` called over the interface
// server reach a local origin through the program's own proxy, and the
// exchange is recorded as a session like any other.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "support/origin_server.hpp"
#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace vantrel::e2e::request_sender {

using vantrel::test::FixedResponse;
using vantrel::test::OriginServer;

class RequestSenderE2eTest : public CommandsFixture {
 protected:
  void SetUp() override {
    HeadlessFixture::SetUp();
    store_settings(true);
    origin_.add_fixed("/composed", FixedResponse{201, "Made", {{"Content-Type", "text/plain"}}, "composed body"});
    origin_.add_fixed("/onboarding", FixedResponse{200, "OK", {}, "  vantrel works \n"});
    start_program();
  }

  std::string origin_url(const std::string& path) const {
    return "http://localhost:" + std::to_string(origin_.port()) + path;
  }
  std::string proxy() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string direct_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(origin_.port()) + path;
  }
  // The command's answer to `params`, which keep their keys' order.
  IpcReply send(const nlohmann::ordered_json& params) const {
    return ipc_call(url_, token_, "send_request", nlohmann::ordered_json{{"params", params}}.dump());
  }
  // What the echo route got: the request head and body, as the answer carries them.
  static std::string echoed(const nlohmann::ordered_json& answer) {
    if (!answer.at("is_binary").get<bool>()) return answer.at("body").get<std::string>();
    const auto bytes = utils::base64_decode(answer.at("body_base64").get<std::string>());
    EXPECT_TRUE(bytes) << answer.dump();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  OriginServer origin_;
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
  EXPECT_NE(head.find("\r\nX-Composer: yes\r\n"), std::string::npos) << head;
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

// The bytes the origin receives are the ones the caller gave: the body whole,
// framed by the length the sender counts, and the header names as written, in
// the order written.
TEST_F(RequestSenderE2eTest, TheOriginGetsTheBodyAndHeadersAsGiven) {
  origin_.add_echo("/echo");
  const std::string binary("\x00\xff\xfe\x80\x41\x0d\x0a\xc3\x28", 9);
  struct Case {
    std::string name;
    nlohmann::ordered_json headers;
    nlohmann::ordered_json body;         // "body", or null
    nlohmann::ordered_json body_base64;  // or null
    bool through_proxy;
    std::string sent;  // the body bytes the origin must get
  };
  const std::string longer = "a longer body than its given length";
  const std::vector<Case> cases = {
      {"a given length shorter than the body", {{"Content-Length", "15"}}, longer, nullptr, false, longer},
      {"a given length longer than the body", {{"content-length", "99"}}, "short", nullptr, false, "short"},
      {"bytes that are not text", nlohmann::ordered_json::object(), nullptr, utils::base64_encode(binary), false,
       binary},
      {"bytes through the program's proxy", {{"Content-Length", "4"}}, nullptr, utils::base64_encode(binary), true,
       binary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::ordered_json params = {{"url", c.through_proxy ? origin_url("/echo") : direct_url("/echo")},
                                     {"method", "POST"},
                                     {"headers", c.headers}};
    if (!c.body.is_null()) params["body"] = c.body;
    if (!c.body_base64.is_null()) params["body_base64"] = c.body_base64;
    if (c.through_proxy) params["proxy"] = "http://" + proxy();
    const IpcReply reply = send(params);
    if (reply.status != "200") {
      ADD_FAILURE() << reply.status << " " << reply.body;
      continue;
    }
    const std::string got = echoed(nlohmann::ordered_json::parse(reply.body));
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) {
      ADD_FAILURE() << got;
      continue;
    }
    const std::string head = got.substr(0, end + 2);
    EXPECT_EQ(got.substr(end + 4), c.sent);
    EXPECT_EQ(count(utils::ascii_lowercase(head), "content-length:"), 1) << head;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(c.sent.size()) + "\r\n"), std::string::npos)
        << head;
  }

  // Names as written, in the order written; only the sender's own lines
  // (request line, Host, Accept) stand before them.
  const nlohmann::ordered_json headers = {{"X-Comp", "1"}, {"zeta", "2"}, {"Alpha-Beta", "3"}, {"X-COMP-TWO", "4"}};
  const IpcReply reply = send({{"url", direct_url("/echo")}, {"method", "GET"}, {"headers", headers}});
  ASSERT_EQ(reply.status, "200") << reply.body;
  const std::string head = echoed(nlohmann::ordered_json::parse(reply.body));
  EXPECT_NE(head.find("\r\nX-Comp: 1\r\nzeta: 2\r\nAlpha-Beta: 3\r\nX-COMP-TWO: 4\r\n"), std::string::npos)
      << head;
}

TEST_F(RequestSenderE2eTest, EveryLineOfARepeatedAnswerHeaderComesBack) {
  origin_.add_fixed("/repeats", FixedResponse{200,
                                              "OK",
                                              {{"Set-Cookie", "a=1; Path=/"},
                                               {"X-Dup", "one"},
                                               {"Set-Cookie", "b=2; Expires=Wed, 21 Oct 2037 07:28:00 GMT"},
                                               {"x-dup", "two"}},
                                              "ok"});
  const IpcReply reply =
      send({{"url", direct_url("/repeats")}, {"method", "GET"}, {"headers", nlohmann::ordered_json::object()}});
  ASSERT_EQ(reply.status, "200") << reply.body;
  const auto headers = nlohmann::ordered_json::parse(reply.body).at("headers");
  EXPECT_EQ(headers.at("set-cookie"), "a=1; Path=/\nb=2; Expires=Wed, 21 Oct 2037 07:28:00 GMT") << headers.dump();
  EXPECT_EQ(headers.at("x-dup"), "one, two") << headers.dump();
}

// The error texts say what failed and which proxy was used, if any.
TEST_F(RequestSenderE2eTest, FailuresSayWhatFailed) {
  int closed = 0;
  {
    Socket probe = listen_on(0);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ASSERT_EQ(::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
    closed = ntohs(bound.sin_port);
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed) + "/";
  const std::string target = direct_url("/x");
  const std::string program_proxy = "http://" + proxy() + "/";
  struct Case {
    nlohmann::ordered_json params;
    std::string error;
  };
  const auto params = [](std::string url, nlohmann::ordered_json headers, nlohmann::ordered_json proxy) {
    nlohmann::ordered_json p = {{"url", std::move(url)}, {"method", "GET"}, {"headers", std::move(headers)}};
    if (!proxy.is_null()) p["proxy"] = std::move(proxy);
    return p;
  };
  const std::vector<Case> cases = {
      {params(dead, nlohmann::ordered_json::object(), nullptr),
       "Failed to send request: cannot connect to 127.0.0.1:" + std::to_string(closed) +
           ": Connection refused (os error 111). URL: " + dead + ", Proxy: none"},
      {params(target, nlohmann::ordered_json::object(), dead),
       "Failed to send request: cannot connect to the proxy at 127.0.0.1:" + std::to_string(closed) +
           ": Connection refused (os error 111). URL: " + target + ", Proxy: " + dead},
      {params(target, {{"Bad Name", "v"}}, "http://" + proxy()),
       "Failed to send request: invalid header name \"Bad Name\". URL: " + target + ", Proxy: " + program_proxy},
      {params("ftp://127.0.0.1/x", nlohmann::ordered_json::object(), nullptr),
       "Failed to send request: unsupported URL scheme \"ftp\" (only http and https are sent). URL: "
       "ftp://127.0.0.1/x, Proxy: none"},
  };
  for (const auto& c : cases) {
    const IpcReply reply = send(c.params);
    EXPECT_EQ(reply.status, "400") << reply.body;
    EXPECT_EQ(reply.body, nlohmann::json(c.error).dump());
  }
}

}  // namespace vantrel::e2e::request_sender
