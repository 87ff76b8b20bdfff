// What a command body ends with and how it becomes the call's answer: a value
// written as compact JSON by the record engine (records' keys in field order,
// absent values as null), or an error text passed on unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/command_call.hpp"
#include "utils/json/record.hpp"

namespace vantrel::app::api {

// The value of a command that returns nothing; its answer is null.
struct Unit {
  friend constexpr bool operator==(Unit, Unit) = default;
};

template <class T>
using CommandResult = std::expected<T, std::string>;

// The reply body of a value.
template <class T>
std::string to_ipc_body(const T& value) {
  return json::to_json(value);
}

template <class T>
Answer answer_of(CommandResult<T> result) {
  if (!result) return Answer::failure(std::move(result.error()));
  if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return Answer::byte_list(std::string(result->begin(), result->end()));
  } else {
    return Answer::success(to_ipc_body(*result));
  }
}

}  // namespace vantrel::app::api

namespace vantrel::utils::json {

template <>
struct Codec<app::api::Unit> {
  static Status read(const Value& v, app::api::Unit&, ReadCtx) {
    if (!v.is_null()) return error(invalid_type(v, "unit"));
    return {};
  }
  static void write(Writer& w, app::api::Unit) { w.null(); }
};

}  // namespace vantrel::utils::json
