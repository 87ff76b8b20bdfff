#include "rules/rule_debug.hpp"

namespace vantrel::rules {

namespace {

template <class E, std::size_t N>
std::string_view name_of(E value, const std::string_view (&names)[N]) noexcept {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : std::string_view("?");
}

}  // namespace

std::string_view debug_name(StringMatcherTypeConfig v) noexcept {
  static constexpr std::string_view kNames[] = {"Exact", "Wildcard", "Regex", "Exists", "Template"};
  return name_of(v, kNames);
}
std::string_view debug_name(OriginProtocolConfig v) noexcept {
  static constexpr std::string_view kNames[] = {"Http", "Https", "All"};
  return name_of(v, kNames);
}
std::string_view debug_name(PortMatcherTypeConfig v) noexcept {
  static constexpr std::string_view kNames[] = {"Single", "Range", "List"};
  return name_of(v, kNames);
}
std::string_view debug_name(MethodMatcherTypeConfig v) noexcept {
  static constexpr std::string_view kNames[] = {"Single", "List"};
  return name_of(v, kNames);
}
std::string_view debug_name(ResponseFilterLogicConfig v) noexcept {
  static constexpr std::string_view kNames[] = {"Or", "And"};
  return name_of(v, kNames);
}
std::string_view debug_name(ResponseFilterComparisonConfig v) noexcept {
  static constexpr std::string_view kNames[] = {"Eq",  "Neq",      "Gt",     "Lt",     "Gte",
                                                "Lte", "Contains", "Equals", "Exists", "Regex"};
  return name_of(v, kNames);
}
std::string_view debug_name(ResponseSourceConfig v) noexcept {
  static constexpr std::string_view kNames[] = {"Local", "Remote"};
  return name_of(v, kNames);
}

std::string_view debug_name(BodyPreviewKind v) noexcept {
  static constexpr std::string_view kNames[] = {"Text", "Binary", "Empty", "Unknown"};
  return name_of(v, kNames);
}

void debug_fmt(utils::debug::Formatter& f, const StringMatcherConfig& v) {
  f.debug_struct("StringMatcherConfig").field("matcher_type", v.matcher_type).field("value", v.value).finish();
}

namespace {

// The variant names of the untagged unions are their debug names too.
template <class V>
void debug_fmt_newtype_union(utils::debug::Formatter& f, const V& v) {
  std::visit([&](const auto& value) { f.debug_tuple(utils::json::desc_of<V>.names[v.index()]).entry(value.value).finish(); },
             v);
}

}  // namespace

void debug_fmt(utils::debug::Formatter& f, const PortMatcherValueConfig& v) { debug_fmt_newtype_union(f, v); }

void debug_fmt(utils::debug::Formatter& f, const PortMatcherConfig& v) {
  f.debug_struct("PortMatcherConfig").field("matcher_type", v.matcher_type).field("value", v.value).finish();
}

void debug_fmt(utils::debug::Formatter& f, const MethodMatcherValueConfig& v) { debug_fmt_newtype_union(f, v); }

void debug_fmt(utils::debug::Formatter& f, const MethodMatcherConfig& v) {
  f.debug_struct("MethodMatcherConfig").field("matcher_type", v.matcher_type).field("value", v.value).finish();
}

}  // namespace vantrel::rules
