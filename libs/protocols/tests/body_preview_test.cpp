// The captured-body value and the engine's name for the body preview.
#include "protocols/engines/http1/body_preview.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/bytes.hpp"

namespace vantrel::protocols::http1 {
namespace {

using rules::BodyPreviewKind;
using rules::HeaderEntry;

using testing_support::bytes;

TEST(BodyStorageTest, OnlyANonEmptyBodyIsKept) {
  EXPECT_EQ(to_body_storage(std::nullopt), core::BodyStorage(core::body_storage::None{}));
  EXPECT_EQ(to_body_storage(Body{}), core::BodyStorage(core::body_storage::None{}));
  EXPECT_EQ(to_body_storage(bytes("ab")), core::BodyStorage(core::body_storage::Memory{bytes("ab")}));
}

// The engine's preview is the breakpoint service's, named here.
TEST(BodyPreviewTest, EngineNameServesThePreview) {
  const Body body = bytes("{}");
  const std::vector<HeaderEntry> headers{{"Content-Type", "application/json"}};
  const auto p = build_body_preview(headers, std::span<const std::uint8_t>(body));
  EXPECT_EQ(p.body_kind, BodyPreviewKind::Text);
  EXPECT_EQ(p.content_type, "application/json");
  EXPECT_TRUE(looks_binary(bytes(std::string("\0", 1))));
}

}  // namespace
}  // namespace vantrel::protocols::http1
