#include "platform/png_writer.hpp"

#include <png.h>

#include <cstring>

#include <fmt/format.h>

namespace vantrel::platform {

namespace {

// libpng's size macros compute in 32 bits; far below that, and far above any
// picture this program draws.
constexpr std::uint64_t kMaxPixelBytes = std::uint64_t{1} << 30;

utils::ProxyError png_error(std::string_view what) {
  return utils::ProxyError::internal(fmt::format("PNG encoding failed: {}", what));
}

}  // namespace

utils::Result<std::string> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0) return utils::fail(png_error("empty image"));
  const std::uint64_t expected = std::uint64_t{width} * height * 4;
  if (expected > kMaxPixelBytes) return utils::fail(png_error("image too large"));
  if (rgba.size() != expected) {
    return utils::fail(png_error(fmt::format("{} bytes of pixels for {}x{} RGBA, expected {}", rgba.size(), width,
                                             height, expected)));
  }

  // The simplified API reports errors through the image's message and never
  // longjmps into our frames.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  const auto stride = static_cast<png_int_32>(width * 4);

  // An upper bound of the encoded size, so one pass suffices.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::string out(size, '\0');
  const int ok = png_image_write_to_memory(&image, out.data(), &size, /*convert_to_8_bit=*/0, rgba.data(), stride,
                                           /*colormap=*/nullptr);
  if (ok == 0) {
    std::string reason(image.message);
    png_image_free(&image);
    return utils::fail(png_error(reason.empty() ? "unknown error" : reason));
  }
  if (size > out.size()) return utils::fail(png_error("output buffer too small"));
  out.resize(size);
  return out;
}

}  // namespace vantrel::platform
