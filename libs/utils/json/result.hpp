// The one bridge from the record engine's error text to the program's error.
// Inside libs/utils/json readers report plain texts (Status); a result that
// leaves the JSON layer through a module's interface becomes a Result whose
// ProxyError variant the caller names and whose text is the reader's.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "utils/error.hpp"

namespace vantrel::utils::json {

// to_result(from_value<T>(v), ProxyError::invalid_session_data)
template <class T>
Result<T> to_result(std::expected<T, std::string> read, ProxyError (*make)(std::string)) {
  if (!read) return fail(make(std::move(read.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*read);
  }
}

}  // namespace vantrel::utils::json
