#pragma once
// A header map is written as a JSON object, entries in their order; reading
// keeps one entry per key (a repeated key keeps its first place, last value).
#include "utils/header_map.hpp"
#include "utils/json/codec.hpp"

namespace vantrel::utils::json {
template <>
struct Codec<HeaderMap> {
  static Status read(const Value& v, HeaderMap& out, ReadCtx c);
  static void write(Writer& w, const HeaderMap& headers);
};
}  // namespace vantrel::utils::json
