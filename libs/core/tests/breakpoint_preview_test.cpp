#include "core/breakpoint/preview.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/bytes.hpp"

namespace vantrel::core::breakpoint {
namespace {

using rules::BodyPreview;
using rules::BodyPreviewKind;
using rules::HeaderEntry;
using testing_support::bytes;

BodyPreview preview(const std::vector<HeaderEntry>& headers, std::string_view body) {
  const auto b = bytes(body);
  return build_body_preview(headers, std::span<const std::uint8_t>(b));
}

TEST(BreakpointPreviewTest, Classification) {
  // A character that the 4096-byte window cuts: "é" over bytes 4096 and 4097.
  const std::string cut_two = "{\"k\":\"" + std::string(4089, 'a') + "\xC3\xA9\"}";
  // A four-byte character cut after its first, second and third byte.
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string cut_four_1 = std::string(4095, 'a') + emoji + "b";
  const std::string cut_four_3 = std::string(4093, 'a') + emoji;
  // Cut, and what follows does not complete it.
  const std::string cut_broken = std::string(4095, 'a') + "\xC3" + "b";
  const std::string cut_at_end = std::string(4095, 'a') + "\xE2\x82";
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
      {"zero byte past the window", std::nullopt, std::string(5000, 'a') + '\0', BodyPreviewKind::Binary},
      {"octet-stream type decides", "application/octet-stream", "readable", BodyPreviewKind::Binary},
      {"binary type inside", "application/x-protobuf-ish", "readable", BodyPreviewKind::Binary},
      {"svg: text hint cancels media prefix", "image/svg+xml", "<svg/>", BodyPreviewKind::Text},
      {"font", "font/woff2", "wOF2", BodyPreviewKind::Binary},
      {"bare font/", "font/", "x", BodyPreviewKind::Binary},
      {"text prefix wins", "text/zip", "x", BodyPreviewKind::Text},
      {"json", "Application/JSON; charset=UTF-8", "{\"a\":1}", BodyPreviewKind::Text},
      {"two-byte character cut by the window", "application/json", cut_two, BodyPreviewKind::Text},
      {"four-byte character cut after one byte", std::nullopt, cut_four_1, BodyPreviewKind::Text},
      {"four-byte character cut after three bytes", std::nullopt, cut_four_3, BodyPreviewKind::Text},
      {"cut character left incomplete", std::nullopt, cut_broken, BodyPreviewKind::Binary},
      {"body ends inside a character", std::nullopt, cut_at_end, BodyPreviewKind::Binary},
      {"5 percent controls", std::nullopt, five_controls, BodyPreviewKind::Text},
      {"6 percent controls", std::nullopt, six_controls, BodyPreviewKind::Binary},
      {"whitespace controls never count", std::nullopt, "\t\n\r\t\n\r\t\n\r", BodyPreviewKind::Text},
      {"C1 control", std::nullopt, "a\xC2\x85", BodyPreviewKind::Binary},
      {"DEL", std::nullopt, "a\x7F", BodyPreviewKind::Binary},
      {"invalid past the sniffed window", std::nullopt, late_invalid, BodyPreviewKind::Binary},
      {"parameters only", ";charset=utf-8", "text", BodyPreviewKind::Text},
  };
  for (const auto& c : cases) {
    std::vector<HeaderEntry> headers{{"Accept", "*/*"}};
    if (c.content_type) headers.push_back({"content-type", *c.content_type});
    const auto p = preview(headers, c.body);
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

TEST(BreakpointPreviewTest, ContentTypeAndMissingOrEmptyBodies) {
  const std::vector<HeaderEntry> headers{{"CONTENT-TYPE", " Text/HTML ; charset=x"},
                                         {"Content-Type", "application/json"}};
  EXPECT_EQ(build_body_preview(headers, std::nullopt),
            (BodyPreview{BodyPreviewKind::Unknown, std::nullopt, "text/html", std::nullopt, std::nullopt}));
  EXPECT_EQ(preview(headers, ""), (BodyPreview{BodyPreviewKind::Empty, 0, "text/html", "", std::nullopt}));
  // A blank value is kept as it is; a value of parameters only gives "".
  EXPECT_EQ(build_body_preview(std::vector<HeaderEntry>{{"content-type", "  "}}, std::nullopt).content_type, "  ");
  EXPECT_EQ(build_body_preview(std::vector<HeaderEntry>{{"content-type", "; a=b"}}, std::nullopt).content_type, "");
  EXPECT_EQ(build_body_preview({}, std::nullopt).content_type, std::nullopt);
  // Base64 of every byte, padded.
  EXPECT_EQ(preview({}, std::string("\x00\xFF\x10\x01", 4)).body_base64, "AP8QAQ==");
}

TEST(BreakpointPreviewTest, SniffWindowEdges) {
  EXPECT_FALSE(looks_binary(bytes(std::string(4096, 'a'))));
  // The window holds 4096 bytes: a control character just past it is not counted.
  EXPECT_FALSE(looks_binary(bytes(std::string(4096, 'a') + std::string(300, '\x01'))));
  EXPECT_TRUE(looks_binary(bytes(std::string(3800, 'a') + std::string(296, '\x01'))));
  // A C1 control cut by the window is completed and counted: 205 controls in
  // 4096 characters is above 5 percent, 204 in 4095 would not be.
  EXPECT_TRUE(looks_binary(bytes(std::string(3891, 'a') + std::string(204, '\x01') + "\xC2\x85z")));
  EXPECT_FALSE(looks_binary(bytes(std::string(3891, 'a') + std::string(204, '\x01') + "zz")));
}

}  // namespace
}  // namespace vantrel::core::breakpoint
