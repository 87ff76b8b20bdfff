#include "shell/content_policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vantrel::app::shell::content_security_policy;

TEST(ContentPolicy, APageWithoutSourcesOfItsOwnGetsTheFixedMapInOrder) {
  EXPECT_EQ(content_security_policy(),
            "img-src 'self' data: https: blob: asset:; "
            "style-src 'unsafe-inline' 'self' asset:; "
            "connect-src ipc: http://ipc.localhost ws://ipc.localhost 'self' http://localhost:* ws://localhost:*; "
            "default-src 'self' data: filesystem: blob:; "
            "script-src 'self' 'wasm-unsafe-eval'; "
            "worker-src 'self' blob:");
}

TEST(ContentPolicy, AddedSourcesFollowTheirDirectiveAndLeaveTheOthersAlone) {
  const std::vector<std::string> scripts = {"'sha256-" + std::string(43, 'A') + "='", "'nonce-42'"};
  const std::vector<std::string> styles = {"'nonce-7'"};
  const std::string policy = content_security_policy(scripts, styles);
  EXPECT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval' " + scripts[0] + " 'nonce-42';"),
            std::string::npos)
      << policy;
  // 'self' is there already: it is not added twice.
  EXPECT_NE(policy.find("style-src 'unsafe-inline' 'self' asset: 'nonce-7';"), std::string::npos) << policy;
  EXPECT_NE(policy.find("; worker-src 'self' blob:"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("'self' 'self'"), std::string::npos) << policy;
}

}  // namespace
