#pragma once
// Bytes from a text literal and back, for tests that compare wire data.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::testing_support {

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace vantrel::testing_support
