#include "protocols/engines/http1/forward_target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/bytes.hpp"

namespace vantrel::protocols::http1 {
namespace {

using testing_support::bytes;

Http1Request request(std::string target, HeaderMap headers = {}) {
  Http1Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

TEST(ForwardTargetTest, MethodChangeDropsBodyAndFraming) {
  auto post = [] {
    auto r = request("http://a.test/old", {{"host", "a.test"}, {"Content-Length", "3"}, {"X", "1"}});
    r.method = "POST";
    r.body = bytes("abc");
    return r;
  };
  shared::RedirectTarget see_other;
  see_other.method = "GET";
  see_other.path = "/new?q=1";
  see_other.host_header = "b.test:8080";
  see_other.method_changed = true;
  auto r = post();
  r.headers.emplace_back("Transfer-Encoding", "chunked");
  apply_forward_target(r, see_other);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/new?q=1");
  EXPECT_EQ(r.body, std::nullopt);
  EXPECT_EQ(r.headers, (HeaderMap{{"Host", "b.test:8080"}, {"X", "1"}}));

  shared::RedirectTarget temporary = see_other;
  temporary.method = "POST";
  temporary.method_changed = false;
  auto k = post();
  apply_forward_target(k, temporary);
  EXPECT_EQ(k.method, "POST");
  EXPECT_EQ(k.body, bytes("abc"));
  EXPECT_EQ(k.headers, (HeaderMap{{"Host", "b.test:8080"}, {"Content-Length", "3"}, {"X", "1"}}));
}

}  // namespace
}  // namespace vantrel::protocols::http1
