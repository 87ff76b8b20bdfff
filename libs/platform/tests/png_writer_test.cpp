#include "platform/png_writer.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::platform {
namespace {

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Reads a PNG back through libpng's own reader.
std::optional<Decoded> decode(const std::string& png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Decoded out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) return std::nullopt;
  return out;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  return std::uint32_t{static_cast<std::uint8_t>(s[at])} << 24 | std::uint32_t{static_cast<std::uint8_t>(s[at + 1])} << 16 |
         std::uint32_t{static_cast<std::uint8_t>(s[at + 2])} << 8 | std::uint32_t{static_cast<std::uint8_t>(s[at + 3])};
}

// Every byte value in every channel, alpha 0 and 255 among them.
std::vector<std::uint8_t> pattern(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
  return px;
}

TEST(PngWriterTest, EncodesRgbaThatDecodesToTheSamePixels) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{1, 1}, {3, 2}, {2, 7}, {256, 256}, {301, 17}};
  for (const auto& [w, h] : sizes) {
    const auto pixels = pattern(w, h);
    const auto png = encode_png_rgba(w, h, pixels);
    ASSERT_TRUE(png) << w << "x" << h << ": " << png.error().to_string();
    ASSERT_GE(png->size(), 33u);
    EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
    // IHDR first: the size, 8 bits, colour type 6 (RGBA), no interlace.
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(be32(*png, 16), w);
    EXPECT_EQ(be32(*png, 20), h);
    EXPECT_EQ((*png)[24], 8);
    EXPECT_EQ((*png)[25], 6);
    EXPECT_EQ((*png)[28], 0);
    EXPECT_EQ(png->substr(png->size() - 8, 4), "IEND");
    const auto back = decode(*png);
    ASSERT_TRUE(back) << w << "x" << h;
    EXPECT_EQ(back->width, w);
    EXPECT_EQ(back->height, h);
    EXPECT_EQ(back->rgba, pixels) << w << "x" << h;
  }
}

TEST(PngWriterTest, RefusesSizesThatDoNotMatchThePixels) {
  struct Case {
    std::uint32_t width, height;
    std::size_t bytes;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {0, 4, 0, "empty image"},
      {4, 0, 0, "empty image"},
      {2, 2, 15, "15 bytes of pixels for 2x2 RGBA, expected 16"},
      {2, 2, 17, "17 bytes of pixels for 2x2 RGBA, expected 16"},
      {2, 2, 0, "0 bytes of pixels for 2x2 RGBA, expected 16"},
      {1u << 16, 1u << 15, 16, "image too large"},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> pixels(c.bytes, 0x80);
    const auto png = encode_png_rgba(c.width, c.height, pixels);
    ASSERT_FALSE(png) << c.reason;
    EXPECT_EQ(png.error().kind(), utils::ProxyError::Kind::Internal);
    EXPECT_EQ(png.error().text(), "PNG encoding failed: " + std::string(c.reason));
  }
}

}  // namespace
}  // namespace vantrel::platform
