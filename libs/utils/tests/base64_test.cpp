#include "utils/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vantrel::utils {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Test, EncodesKnownVectors) {
  struct Case {
    std::string_view input, output;
  };
  const Case cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xFF\xFE\xFD", "//79"}, {"\xFB\xFF", "+/8="}, {std::string_view("\0", 1), "AA=="},
      {"user:p\xC3\xA4ss", "dXNlcjpww6Rzcw=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.input), c.output);
    const auto b = bytes_of(c.input);
    EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(b)), c.output);
    const auto decoded = base64_decode(c.output);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, b);
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data;
  for (std::size_t len = 0; len < 300; ++len) {
    const std::string text = base64_encode(std::span<const std::uint8_t>(data));
    ASSERT_EQ(text.size(), (len + 2) / 3 * 4);
    const auto back = base64_decode(text);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(*back, data);
    data.push_back(static_cast<std::uint8_t>(rng()));
  }
  for (unsigned b = 0; b < 256; ++b) {
    const std::vector<std::uint8_t> one{static_cast<std::uint8_t>(b)};
    EXPECT_EQ(base64_decode(base64_encode(std::span<const std::uint8_t>(one))), one);
  }
  // The largest inline body of the session store.
  const std::vector<std::uint8_t> big(65535, 0xAB);
  EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(big)).size(), 87380u);
}

TEST(Base64Test, StrictDecoderRejects) {
  struct Case {
    std::string_view input, error;
  };
  const Case cases[] = {
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"=", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Z", "Invalid input length"},
      {"Z===", "Invalid input length"},
      {"Zm9vY", "Invalid input length"},
      {"Zm9vY===", "Invalid input length"},
      {"Zm9v!", "Invalid symbol 33, offset 4."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Z=g=", "Invalid symbol 61, offset 1."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9v\r\nYmFy", "Invalid symbol 13, offset 4."},
      {"-_8=", "Invalid symbol 45, offset 0."},
      {"\xFF" "AAA", "Invalid symbol 255, offset 0."},
      {std::string_view("AA\0A", 4), "Invalid symbol 0, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vZ/==", "Invalid last symbol 47, offset 5."},
  };
  for (const auto& c : cases) {
    const auto r = base64_decode(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
  EXPECT_EQ(base64_decode("").value(), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace vantrel::utils
