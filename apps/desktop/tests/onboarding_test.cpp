// The onboarding test request through a proxy of our own on loopback: what it
// refuses before sending, how a response, a failure and a passed deadline are
// reported, and the result's JSON form.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "api/onboarding.hpp"
#include "support/loopback_server.hpp"
#include "support/origin_server.hpp"
#include "utils/runtime.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::onboarding_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using launch::OnboardingCurlParams;
using launch::OnboardingCurlResult;
using Clock = std::chrono::steady_clock;

OnboardingCurlResult failure(std::string error) {
  OnboardingCurlResult r;
  r.error = std::move(error);
  return r;
}

OnboardingCurlResult success(std::optional<std::string> out) {
  OnboardingCurlResult r;
  r.success = true;
  r.exit_code = 0;
  r.stdout_text = std::move(out);
  return r;
}

class OnboardingTest : public testing::Test {
 protected:
  OnboardingCurlResult run(OnboardingCurlParams params) {
    return utils::block_on(runtime_, launch::run_onboarding_request(std::move(params), {}));
  }
  // The origin stands in for the proxy: it answers absolute-form requests by
  // their path.
  OnboardingCurlParams through_proxy(std::string url, std::optional<std::uint16_t> timeout = std::nullopt) const {
    return OnboardingCurlParams{"  127.0.0.1 ", proxy_.port(), std::move(url), timeout};
  }

  test::OriginServer proxy_;
  utils::Runtime runtime_{utils::RuntimeOptions{1, 2}};
};

TEST_F(OnboardingTest, RefusesABlankHostOrAUrlThatIsNotHttpBeforeSending) {
  const std::vector<std::pair<OnboardingCurlParams, std::string>> cases = {
      {{"   ", 8800, "http://site.test/", {}}, "代理地址无效"},
      {{"127.0.0.1", 8800, "HTTP://site.test/", {}}, "测试请求地址无效"},
      {{"127.0.0.1", 8800, "site.test/", {}}, "测试请求地址无效"},
      {{"127.0.0.1", 8800, " http://site.test/", {}}, "测试请求地址无效"},
      {{"127.0.0.1", 8800, "ftp://site.test/", {}}, "测试请求地址无效"},
  };
  for (const auto& [params, error] : cases) EXPECT_EQ(run(params), failure(error)) << params.url;
  EXPECT_EQ(to_ipc_body(failure("代理地址无效")),
            R"({"success":false,"exit_code":null,"stdout":null,"stderr":null,"error":"代理地址无效"})");
}

TEST_F(OnboardingTest, AnyResponseIsASuccessWithItsTrimmedBody) {
  proxy_.add_fixed("/hello", {200, "OK", {}, "  hello from the site \n"});
  proxy_.add_fixed("/missing", {404, "Not Found", {}, "no such page"});
  proxy_.add_fixed("/blank", {502, "Bad Gateway", {}, " \r\n\t "});
  proxy_.add_fixed("/binary", {200, "OK", {}, std::string("\xff\xd8\xff", 3)});
  const std::vector<std::pair<std::string, OnboardingCurlResult>> cases = {
      {"/hello", success("hello from the site")},
      {"/missing", success("no such page")},
      {"/blank", success(std::nullopt)},
      {"/binary", success("[Binary data, 3 bytes]")},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(run(through_proxy("http://site.test" + path)), expected) << path;
  EXPECT_TRUE(proxy_.request_heads().front().starts_with("GET http://site.test/hello HTTP/1.1\r\n"))
      << proxy_.request_heads().front();
  EXPECT_EQ(to_ipc_body(success("ok")),
            R"({"success":true,"exit_code":0,"stdout":"ok","stderr":null,"error":null})");
}

TEST_F(OnboardingTest, ASenderFailureIsReportedAsItsText) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t closed = acceptor.local_endpoint().port();
  acceptor.close();
  const auto got = run(OnboardingCurlParams{"127.0.0.1", closed, "http://site.test/", {}});
  EXPECT_FALSE(got.success);
  EXPECT_EQ(got.exit_code, std::nullopt);
  ASSERT_TRUE(got.error);
  const std::string port = std::to_string(closed);
  EXPECT_EQ(*got.error, "Failed to send request: cannot connect to the proxy at 127.0.0.1:" + port +
                            ": Connection refused (os error 111). URL: http://site.test/, Proxy: http://127.0.0.1:" +
                            port + "/");
}

TEST_F(OnboardingTest, AStalledProxyEndsAtTheDeadlineAndZeroMeansOneSecond) {
  // Takes the request and never answers.
  test::LoopbackServer stalled([](tcp::socket socket) -> asio::awaitable<void> {
    char buf[2048];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  });
  for (const std::uint16_t timeout : {0, 2}) {
    const auto started = Clock::now();
    const auto got = run(OnboardingCurlParams{"127.0.0.1", stalled.port(), "http://site.test/", timeout});
    const auto took = Clock::now() - started;
    const auto seconds = std::chrono::seconds(std::max<std::uint16_t>(timeout, 1));
    EXPECT_GE(took, seconds - 50ms) << timeout;
    EXPECT_LT(took, seconds + 1s) << timeout;
    EXPECT_EQ(got, failure("请求超时（" + std::to_string(seconds.count()) + "s）")) << timeout;
  }
}

}  // namespace
}  // namespace vantrel::app::api::onboarding_test
