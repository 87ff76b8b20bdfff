// Body previews of breakpoint snapshots and the captured-body value.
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

TEST(BodyPreviewTest, Classification) {
  const std::string long_json = "{\"k\":\"" + std::string(4089, 'a') + "\xC3\xA9\"}";  // é across byte 4096
  std::string late_invalid(5000, 'a');
  late_invalid[4500] = '\xFF';
  const std::string five_controls = std::string(95, 'a') + std::string(5, '\x01');
  const std::string six_controls = std::string(94, 'a') + std::string(6, '\x01');
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    BodyPreviewKind kind;
  };
  const Case cases[] = {
      {"plain text", std::nullopt, "hello", BodyPreviewKind::Text},
      {"zero byte at end", std::nullopt, std::string("hello\0", 6), BodyPreviewKind::Binary},
      {"octet-stream type decides", "application/octet-stream", "readable", BodyPreviewKind::Binary},
      {"svg: text hint cancels media prefix", "image/svg+xml", "<svg/>", BodyPreviewKind::Text},
      {"font", "font/woff2", "wOF2", BodyPreviewKind::Binary},
      {"bare font/", "font/", "x", BodyPreviewKind::Binary},
      {"json", "Application/JSON; charset=UTF-8", "{\"a\":1}", BodyPreviewKind::Text},
      {"json cut at 4096", "application/json", long_json, BodyPreviewKind::Binary},
      {"5 percent controls", std::nullopt, five_controls, BodyPreviewKind::Text},
      {"6 percent controls", std::nullopt, six_controls, BodyPreviewKind::Binary},
      {"whitespace controls never count", std::nullopt, "\t\n\r\t\n\r\t\n\r", BodyPreviewKind::Text},
      {"C1 control", std::nullopt, "a\xC2\x85", BodyPreviewKind::Binary},
      {"invalid past the sniffed prefix", std::nullopt, late_invalid, BodyPreviewKind::Binary},
      {"parameters only", ";charset=utf-8", "text", BodyPreviewKind::Text},
  };
  for (const auto& c : cases) {
    std::vector<HeaderEntry> headers{{"Accept", "*/*"}};
    if (c.content_type) headers.push_back({"content-type", *c.content_type});
    const Body body = bytes(c.body);
    const auto p = build_body_preview(headers, std::span<const std::uint8_t>(body));
    EXPECT_EQ(p.body_kind, c.kind) << c.name;
    EXPECT_EQ(p.body_size, c.body.size()) << c.name;
    if (c.kind == BodyPreviewKind::Text) {
      EXPECT_EQ(p.body_text, c.body) << c.name;
      EXPECT_EQ(p.body_base64, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(p.body_text, std::nullopt) << c.name;
      EXPECT_TRUE(p.body_base64.has_value()) << c.name;
    }
  }
}

TEST(BodyPreviewTest, ContentTypeAndMissingOrEmptyBodies) {
  const std::vector<HeaderEntry> headers{
      {"CONTENT-TYPE", " Text/HTML ; charset=x"}, {"Content-Type", "application/json"}};
  const auto none = build_body_preview(headers, std::nullopt);
  EXPECT_EQ(none, (BodyPreview{BodyPreviewKind::Unknown, std::nullopt, "text/html", std::nullopt, std::nullopt}));

  const Body empty;
  EXPECT_EQ(build_body_preview(headers, std::span<const std::uint8_t>(empty)),
            (BodyPreview{BodyPreviewKind::Empty, 0, "text/html", "", std::nullopt}));

  // A blank value is kept as it is; a value of parameters only gives "".
  EXPECT_EQ(build_body_preview(std::vector<HeaderEntry>{{"content-type", "  "}}, std::nullopt).content_type, "  ");
  EXPECT_EQ(build_body_preview(std::vector<HeaderEntry>{{"content-type", "; a=b"}}, std::nullopt).content_type, "");

  const Body bin = {0x00, 0xFF, 0x10};
  EXPECT_EQ(build_body_preview({}, std::span<const std::uint8_t>(bin)).body_base64, "AP8Q");
}

}  // namespace
}  // namespace vantrel::protocols::http1
