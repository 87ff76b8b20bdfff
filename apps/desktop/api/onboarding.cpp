#include "api/onboarding.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "utils/text.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::launch {

namespace {

namespace asio = boost::asio;

OnboardingCurlResult failed(std::string error) {
  OnboardingCurlResult result;
  result.error = std::move(error);
  return result;
}

}  // namespace

utils::Awaitable<CommandResult<OnboardingCurlResult>> run_onboarding_curl(OnboardingCurlParams params) {
  co_return co_await run_onboarding_request(std::move(params), http_client::SenderOptions{});
}

utils::Awaitable<OnboardingCurlResult> run_onboarding_request(OnboardingCurlParams params,
                                                              http_client::SenderOptions options) {
  const std::string_view host = utils::trim(params.host);
  if (host.empty()) co_return failed("代理地址无效");
  if (!params.url.starts_with("http://") && !params.url.starts_with("https://")) co_return failed("测试请求地址无效");
  const std::uint16_t seconds =
      params.timeout_secs ? std::max<std::uint16_t>(*params.timeout_secs, 1) : kDefaultOnboardingTimeoutSecs;

  http_client::SendRequestParams request;
  request.url = std::move(params.url);
  request.method = "GET";
  request.proxy = fmt::format("http://{}:{}", host, params.port);

  // The check's own deadline is the one the user waits for; the sender's limit
  // inside it stays a direct call's, whatever the proxy.
  if (!options.total_timeout) options.total_timeout = http_client::kDirectTotalTimeout;
  // When the deadline passes first the sender abandons the request and closes
  // its connection; the timer only raises the flag the transfer watches.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  options.cancel = expired;
  asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
  deadline.async_wait([expired](const boost::system::error_code& ec) {
    if (!ec) expired->store(true);
  });
  auto sent = co_await http_client::send_request_with(std::move(request), std::move(options));
  deadline.cancel();

  if (!sent) {
    if (expired->load()) co_return failed(fmt::format("请求超时（{}s）", seconds));
    co_return failed(std::move(sent.error()));
  }
  OnboardingCurlResult result;
  result.success = true;
  result.exit_code = 0;
  const std::string_view body = utils::trim(sent->body);
  if (!body.empty()) result.stdout_text = std::string(body);
  co_return result;
}

}  // namespace vantrel::app::api::launch
