#include "platform/app_icon.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace vantrel::platform {
namespace {

std::uint32_t le16(const std::string& s, std::size_t at) {
  return std::uint32_t{static_cast<std::uint8_t>(s[at])} | std::uint32_t{static_cast<std::uint8_t>(s[at + 1])} << 8;
}
std::uint32_t le32(const std::string& s, std::size_t at) { return le16(s, at) | le16(s, at + 2) << 16; }
std::int32_t le32_signed(const std::string& s, std::size_t at) { return static_cast<std::int32_t>(le32(s, at)); }

struct Entry {
  std::uint32_t side;  // from the width byte, 0 read as 256
  std::uint32_t height_byte, colours, reserved, planes, bits;
  std::uint32_t bytes, offset;
};

std::vector<Entry> entries_of(const std::string& ico) {
  std::vector<Entry> out;
  const std::uint32_t count = le16(ico, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * std::size_t{i};
    const std::uint32_t w = static_cast<std::uint8_t>(ico[at]);
    out.push_back({w == 0 ? 256 : w, static_cast<std::uint8_t>(ico[at + 1]), static_cast<std::uint8_t>(ico[at + 2]),
                   static_cast<std::uint8_t>(ico[at + 3]), le16(ico, at + 4), le16(ico, at + 6), le32(ico, at + 8),
                   le32(ico, at + 12)});
  }
  return out;
}

const std::string& ico() {
  const auto& file = app_icon_ico();
  EXPECT_TRUE(file) << file.error().to_string();
  static const std::string empty;
  return file ? *file : empty;
}

// One straight RGBA pixel.
using Pixel = std::array<std::uint8_t, 4>;

Pixel pixel_at(const std::vector<std::uint8_t>& rgba, std::uint32_t side, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * side + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

TEST(AppIconTest, IconFileHoldsNineImagesThatCoverItExactly) {
  const std::string& file = ico();
  ASSERT_GE(file.size(), 6u);
  EXPECT_EQ(le16(file, 0), 0u);  // reserved
  EXPECT_EQ(le16(file, 2), 1u);  // icon, not cursor
  ASSERT_EQ(le16(file, 4), 9u);
  const auto entries = entries_of(file);
  const std::array<std::uint32_t, 9> sides{16, 24, 32, 48, 64, 72, 96, 128, 256};
  std::size_t next = 6 + 16 * 9;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    SCOPED_TRACE(sides[i]);
    EXPECT_EQ(e.side, sides[i]);
    EXPECT_EQ(e.height_byte, sides[i] == 256 ? 0u : sides[i]);
    EXPECT_EQ(e.colours, 0u);
    EXPECT_EQ(e.reserved, 0u);
    EXPECT_EQ(e.planes, 1u);
    EXPECT_EQ(e.bits, 32u);
    // Images follow the directory back to back, in entry order, to the end.
    EXPECT_EQ(e.offset, next);
    next = std::size_t{e.offset} + e.bytes;
  }
  EXPECT_EQ(next, file.size());
}

TEST(AppIconTest, BitmapEntriesAreTopDownFlippedBgraWithATransparencyMask) {
  const std::string& file = ico();
  const auto entries = entries_of(file);
  ASSERT_EQ(entries.size(), 9u);
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    const Entry& e = entries[i];
    const std::uint32_t s = e.side;
    SCOPED_TRACE(s);
    const std::string bmp = file.substr(e.offset, e.bytes);
    const std::size_t mask_row = (s + 31) / 32 * 4;
    ASSERT_EQ(bmp.size(), 40 + std::size_t{s} * s * 4 + mask_row * s);
    EXPECT_EQ(le32(bmp, 0), 40u);                  // BITMAPINFOHEADER
    EXPECT_EQ(le32_signed(bmp, 4), static_cast<std::int32_t>(s));
    EXPECT_EQ(le32_signed(bmp, 8), static_cast<std::int32_t>(2 * s));  // colour and mask
    EXPECT_EQ(le16(bmp, 12), 1u);
    EXPECT_EQ(le16(bmp, 14), 32u);
    EXPECT_EQ(le32(bmp, 16), 0u);                  // BI_RGB
    // Rows bottom-up in BGRA; the mask's bit is set exactly where a pixel is
    // fully transparent.
    const auto rgba = render_app_icon(s);
    const std::size_t mask_at = 40 + std::size_t{s} * s * 4;
    for (std::uint32_t y = 0; y < s; ++y) {
      const std::uint32_t stored_row = s - 1 - y;
      for (std::uint32_t x = 0; x < s; ++x) {
        const Pixel want = pixel_at(rgba, s, x, y);
        const std::size_t at = 40 + (std::size_t{stored_row} * s + x) * 4;
        const Pixel got{static_cast<std::uint8_t>(bmp[at + 2]), static_cast<std::uint8_t>(bmp[at + 1]),
                        static_cast<std::uint8_t>(bmp[at]), static_cast<std::uint8_t>(bmp[at + 3])};
        ASSERT_EQ(got, want) << x << "," << y;
        const auto byte = static_cast<std::uint8_t>(bmp[mask_at + stored_row * mask_row + x / 8]);
        ASSERT_EQ((byte >> (7 - x % 8)) & 1, want[3] == 0 ? 1 : 0) << x << "," << y;
      }
      // Padding bits past the row's end stay clear.
      for (std::size_t x = s; x < mask_row * 8; ++x) {
        const auto byte = static_cast<std::uint8_t>(bmp[mask_at + stored_row * mask_row + x / 8]);
        ASSERT_EQ((byte >> (7 - x % 8)) & 1, 0) << x << "," << y;
      }
    }
    // The top-left corner, outside the rounded square, is transparent; the
    // middle of the top edge is the square's blue.
    EXPECT_EQ(pixel_at(rgba, s, 0, 0)[3], 0);
    EXPECT_EQ(pixel_at(rgba, s, s / 2, s * 3 / 16), (Pixel{0x00, 0x70, 0xFF, 0xFF}));
  }
}

TEST(AppIconTest, LargestEntryIsA256PixelPngOfTheLogo) {
  const std::string& file = ico();
  const auto entries = entries_of(file);
  ASSERT_EQ(entries.size(), 9u);
  const std::string png = file.substr(entries[8].offset, entries[8].bytes);
  ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&image, png.data(), png.size()), 0) << image.message;
  EXPECT_EQ(image.width, 256u);
  EXPECT_EQ(image.height, 256u);
  EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGBA));
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr), 0) << image.message;

  struct Spot {
    std::uint32_t x, y;
    Pixel colour;
    const char* what;
  };
  const Pixel blue{0x00, 0x70, 0xFF, 0xFF};
  const Pixel white{0xFF, 0xFF, 0xFF, 0xFF};
  const Pixel clear{0, 0, 0, 0};
  const std::vector<Spot> spots = {
      {0, 0, clear, "corner outside the square"},
      {255, 255, clear, "opposite corner"},
      {30, 30, clear, "cut off by the square's rounded corner"},
      {128, 12, clear, "margin above the square"},
      {128, 50, blue, "square above the eye"},
      {40, 128, blue, "square left of the eye"},
      {128, 128, white, "eye inside the ring"},
      {100, 128, white, "eye outside the ring"},
      {146, 128, blue, "ring"},
      {110, 128, blue, "ring, left side"},
      // The arc below the eye: 90% white over the blue.
      {80, 151, {0xE6, 0xF1, 0xFF, 0xFF}, "arc"},
  };
  for (const auto& s : spots) {
    const Pixel got = pixel_at(rgba, 256, s.x, s.y);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[c], s.colour[c], 1) << s.what << " channel " << c;
  }
  // The same picture as the drawing itself.
  EXPECT_EQ(rgba, render_app_icon(256));
}

TEST(AppIconTest, EdgesAreAntiAliasedAtEverySize) {
  for (const std::uint32_t s : kAppIconSizes) {
    const auto rgba = render_app_icon(s);
    ASSERT_EQ(rgba.size(), std::size_t{s} * s * 4);
    std::size_t partial = 0;
    for (std::size_t i = 3; i < rgba.size(); i += 4) partial += rgba[i] != 0 && rgba[i] != 255;
    // The rounded square's outline alone crosses several pixels per side.
    EXPECT_GE(partial, s) << s;
  }
  EXPECT_TRUE(render_app_icon(0).empty());
}

TEST(AppIconTest, IconFileIsBuiltOnce) {
  const auto* first = &app_icon_ico();
  EXPECT_EQ(first, &app_icon_ico());
}

}  // namespace
}  // namespace vantrel::platform
