// SOCKS5 clients on the proxy port of `vantrel --headless`: curl fetching
// through it, with and without a user name and password, and raw sockets for
// what curl does not show. Nothing is on the bypass list, so plain HTTP inside
// the tunnel goes through the HTTP/1 engine and is recorded.
#include <string>
#include <vector>

#include "harness.hpp"
#include "support/async_test.hpp"
#include "support/origin_server.hpp"

namespace {

using namespace vantrel::e2e;
using vantrel::test::FixedResponse;
using vantrel::test::OriginServer;

class Socks5ProxyTest : public HeadlessFixture {
 protected:
  void SetUp() override {
    HeadlessFixture::SetUp();
    store_settings(true, "127.0.0.1", false);
    origin_.add_fixed("/x", FixedResponse{200, "OK", {{"Content-Type", "text/plain"}}, "through socks"});
    program_.emplace(root_, home_, config_dir_, "vantrel");
    ASSERT_TRUE(program_->logged(started_line(port_))) << program_->output();
  }
  void TearDown() override {
    if (!program_) return;
    expect_clean_stop(*program_, port_);
    if (HasFailure()) ADD_FAILURE() << program_->report();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(origin_.port()) + "/x"; }
  std::string proxy() const { return "127.0.0.1:" + std::to_string(port_); }

  OriginServer origin_;
  std::optional<Program> program_;
};

TEST_F(Socks5ProxyTest, CurlFetchesThroughSocks5AndEachRequestIsASession) {
  const std::vector<std::vector<std::string>> ways = {
      {"--socks5-hostname", proxy()},
      {"--socks5", proxy()},
      // curl offers no authentication beside the credentials, and that wins.
      {"--socks5", proxy(), "--proxy-user", "someone:whatever"},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.size() > 2 ? "with credentials" : way[0]);
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), way.begin(), way.end());
    argv.push_back(url());
    const auto got = vantrel::test::run_process(argv);
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.out, "through socks");
  }
  EXPECT_EQ(await_count("SELECT count(*) FROM sessions WHERE url = '" + url() +
                            "' AND status_code = 200 AND state = 'completed'",
                        3),
            3)
      << query("SELECT url, status_code, state FROM sessions");
}

std::string connect_request(std::uint16_t port) {
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xff));
  return request;
}

const std::string kSucceeded("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);

TEST_F(Socks5ProxyTest, AClientOfferingOnlyUsernamePasswordIsLetInWithAnyPair) {
  const Socket client = connect_to(port_);
  ASSERT_TRUE(client);
  send_all(client, std::string("\x05\x01\x02", 3));
  EXPECT_EQ(receive(client, 2), std::string("\x05\x02", 2));
  send_all(client, std::string("\x01\x07someone\x08whatever", 18));
  EXPECT_EQ(receive(client, 2), std::string("\x01\x00", 2));
  send_all(client, connect_request(origin_.port()));
  EXPECT_EQ(receive(client, 10), kSucceeded);
  send_all(client, "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin_.port()) + "\r\n\r\n");
  const std::string response = receive_response(client);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_TRUE(response.ends_with("through socks")) << response;
  EXPECT_EQ(program_->output().find("whatever"), std::string::npos);  // the password is never logged
}

TEST_F(Socks5ProxyTest, AnUnreachableDestinationGetsTheFailureReply) {
  // A port that was just listened on and is closed again: nothing answers there.
  std::uint16_t closed = 0;
  {
    const Socket probe = listen_on(0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    closed = ntohs(bound.sin_port);
  }

  const Socket client = connect_to(port_);
  ASSERT_TRUE(client);
  send_all(client, std::string("\x05\x01\x00", 3));
  EXPECT_EQ(receive(client, 2), std::string("\x05\x00", 2));
  send_all(client, connect_request(closed));
  EXPECT_EQ(receive(client, 11), std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
}

}  // namespace
