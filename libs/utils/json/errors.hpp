// The reader error texts of the program's JSON formats. They reach the user
// inside command errors and configuration warnings, so they are fixed texts.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "utils/json/writer.hpp"

namespace vantrel::utils::json {

// What a reader found: "null", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string found_text(const Value& v);

std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string untagged_mismatch(std::string_view union_name);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);
// "struct X with 5 elements" / "struct X with 1 element" (prefix = "struct X").
std::string length_text(std::string_view prefix, std::size_t fields);
// "2 elements in sequence" / "1 element in sequence".
std::string in_sequence_text(std::size_t taken);

}  // namespace vantrel::utils::json
