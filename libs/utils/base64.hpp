// Base64 in the standard alphabet of RFC 4648 with "=" padding: body previews,
// inline bodies in the session store, Basic credentials. The decoder accepts the
// canonical form only, so a stored text always round-trips to the same bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::utils {

std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);

// Errors: "Invalid symbol {byte}, offset {i}.", "Invalid last symbol {byte}, offset {i}.",
// "Invalid padding", "Invalid input length" (byte values in decimal).
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace vantrel::utils
