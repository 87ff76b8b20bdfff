// Documentation texts of the types that cross the command boundary, for the
// interface's typed bindings. A type opts in by specialising TypeDocs in a
// header that every description of the type sees: next to the type for the
// command layer's own records, in api/wire_types.hpp for library types:
//
//   template <>
//   struct api::TypeDocs<PatternTypeInfo> {
//     static constexpr std::string_view text = "Pattern type information";
//   };
//
// Texts are written without the leading blank of each line; the descriptions
// add it. `fields` (optional) documents record fields by key and enumeration
// variants by name.
#pragma once

#include <span>
#include <string_view>

namespace vantrel::app::api {

struct FieldDoc {
  std::string_view key;
  std::string_view text;
};

template <class T>
struct TypeDocs {
  static constexpr std::string_view text{};
  static constexpr std::span<const FieldDoc> fields{};
};

}  // namespace vantrel::app::api
