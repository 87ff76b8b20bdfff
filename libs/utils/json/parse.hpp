// Parses JSON text into a Value that keeps object keys in document order. A key
// repeated in one object keeps its first position and its last value. Nesting
// deeper than `max_depth` is refused, so hostile input cannot exhaust memory or
// stack further down.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "utils/json/writer.hpp"

namespace vantrel::utils::json {

inline constexpr int kMaxDepth = 128;

std::expected<Value, std::string> parse(std::string_view text, int max_depth = kMaxDepth);

// As parse, but a key that occurs twice in one object fails ("duplicate field
// `k`"): the stored records of the session database are read this way.
std::expected<Value, std::string> parse_unique_keys(std::string_view text, int max_depth = kMaxDepth);

}  // namespace vantrel::utils::json
