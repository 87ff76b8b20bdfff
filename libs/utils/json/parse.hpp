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

// The same, but a key repeated in one object fails the whole text with
// "duplicate field `<key>`": for input whose every member counts (command
// arguments), where keeping only one of two values would act on a guess.
std::expected<Value, std::string> parse_unique(std::string_view text, int max_depth = kMaxDepth);

// Parses a text that a described record (or a list of them) then reads, the way
// the stored columns of the session database are read. A key repeated in one
// object stays twice in the object's members, so the record reader refuses a
// repeat of one of its own fields yet skips repeated unknown keys. Containers
// nested deeper than `max_depth` are not built: each stands as one discarded
// value, which fails any read but may be skipped as an unknown field's value
// (no record nests that deep, so a deep value is refused wherever it is read).
// A byte order mark is not whitespace and fails.
std::expected<Value, std::string> parse_for_record(std::string_view text, int max_depth = kMaxDepth);

}  // namespace vantrel::utils::json
