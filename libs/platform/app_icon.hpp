// The program's icon, drawn in code from the same logo the check page shows
// (a blue rounded square with a white arc, a white eye and a blue ring), and
// the Windows icon file that carries it at every size a desktop asks for.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace vantrel::platform {

// The square sizes in the icon file, in its order; the last one is stored as PNG,
// the others as 32-bit bitmaps.
inline constexpr std::array<std::uint32_t, 9> kAppIconSizes{16, 24, 32, 48, 64, 72, 96, 128, 256};

// The logo at `size` x `size` pixels, anti-aliased: straight RGBA, 4 bytes per
// pixel, top row first. Empty for size 0.
std::vector<std::uint8_t> render_app_icon(std::uint32_t size);

// The whole icon file (ICO) with one image per entry of kAppIconSizes. The icon
// is fixed, so it is built once, on the first call; later calls return the same
// bytes (or the same error).
const utils::Result<std::string>& app_icon_ico();

}  // namespace vantrel::platform
