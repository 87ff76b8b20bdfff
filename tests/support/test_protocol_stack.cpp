#include "support/test_protocol_stack.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>

namespace vantrel::testing_support {

namespace {

std::mutex g_mu;
std::shared_ptr<core::ProtocolStack> g_current;

std::shared_ptr<core::ProtocolStack> current() {
  std::lock_guard lock(g_mu);
  return g_current;
}

utils::ProxyError no_fake() { return utils::ProxyError::internal("no test protocol stack is set"); }

// Hands every call to the fake of the running test; the fake is held for the
// whole call, so a guard dropped meanwhile does not free it under the call.
class ForwardingStack final : public core::ProtocolStack {
 public:
  utils::Awaitable<utils::Result<core::DetectedProtocol>> detect_protocol(utils::EngineStream& stream) override {
    auto fake = current();
    if (!fake) co_return utils::fail(no_fake());
    co_return co_await fake->detect_protocol(stream);
  }
  utils::Awaitable<utils::Result<core::CompletedSessions>> serve_http1(core::ProxyContext& context) override {
    auto fake = current();
    if (!fake) co_return utils::fail(no_fake());
    co_return co_await fake->serve_http1(context);
  }
  utils::Awaitable<utils::Result<core::CompletedSessions>> serve_https(core::ProxyContext& context) override {
    auto fake = current();
    if (!fake) co_return utils::fail(no_fake());
    co_return co_await fake->serve_https(context);
  }
  utils::Awaitable<utils::Result<core::CompletedSessions>> serve_socks5(core::ProxyContext& context,
                                                                       std::string connection_id) override {
    auto fake = current();
    if (!fake) co_return utils::fail(no_fake());
    co_return co_await fake->serve_socks5(context, std::move(connection_id));
  }
};

const std::shared_ptr<core::ProtocolStack>& forwarding_stack() {
  static const std::shared_ptr<core::ProtocolStack> stack = std::make_shared<ForwardingStack>();
  return stack;
}

}  // namespace

ScopedTestStack::ScopedTestStack(std::shared_ptr<core::ProtocolStack> stack) {
  core::set_protocol_stack(forwarding_stack());
  auto installed = core::get_protocol_stack();
  EXPECT_TRUE(installed.has_value() && *installed == forwarding_stack())
      << "another protocol stack holds the process-wide slot";
  std::lock_guard lock(g_mu);
  previous_ = std::exchange(g_current, std::move(stack));
}

ScopedTestStack::~ScopedTestStack() {
  std::lock_guard lock(g_mu);
  g_current = std::move(previous_);
}

}  // namespace vantrel::testing_support
