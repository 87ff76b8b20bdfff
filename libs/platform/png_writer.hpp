// PNG encoding of in-memory images, for the program's icon and anything else
// that hands out pictures it drew itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "utils/error.hpp"

namespace vantrel::platform {

// `rgba` holds `height` rows of `width` pixels, top row first, 4 bytes per
// pixel (red, green, blue, straight alpha). The result is the whole PNG file:
// 8-bit RGBA, not interlaced. A size of zero, a buffer of the wrong length or
// an encoder failure gives an Internal error with the reason.
utils::Result<std::string> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> rgba);

}  // namespace vantrel::platform
