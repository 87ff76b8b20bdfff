#include "protocols/engines/http1/request_snapshot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/bytes.hpp"

namespace vantrel::protocols::http1 {
namespace {

using rules::BodyPreviewKind;
using rules::HeaderEntry;

using testing_support::bytes;

TEST(RequestSnapshotTest, CopiesRequestAndPreview) {
  Http1Request r;
  r.method = "POST";
  r.target = "/x";
  r.headers = {{"Host", "example.com"}, {"Content-Type", "application/json"}};
  r.body = bytes("{\"a\":1}");
  const auto s = build_request_snapshot(r, "http://example.com/x");
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.url, "http://example.com/x");
  EXPECT_EQ(s.headers, (std::vector<HeaderEntry>{{"Host", "example.com"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(s.body_kind, BodyPreviewKind::Text);
  EXPECT_EQ(s.body_size, 7u);
  EXPECT_EQ(s.content_type, "application/json");
  EXPECT_EQ(s.body_text, "{\"a\":1}");
  EXPECT_EQ(s.body, s.body_text);
  EXPECT_EQ(s.body_base64, std::nullopt);

  r.body.reset();
  const auto u = build_request_snapshot(r, "u");
  EXPECT_EQ(u.body_kind, BodyPreviewKind::Unknown);
  EXPECT_EQ(u.body_size, std::nullopt);
  EXPECT_EQ(u.body, std::nullopt);
  EXPECT_EQ(u.content_type, "application/json");
}

}  // namespace
}  // namespace vantrel::protocols::http1
