#include "rules/rule_debug.hpp"

#include <string>
#include <type_traits>
#include <variant>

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

std::string_view debug_name(ReplaceBodyTypeConfig v) noexcept {
  static constexpr std::string_view kNames[] = {"Json", "Raw", "XWwwFormUrlencoded"};
  return name_of(v, kNames);
}
std::string_view debug_name(BreakpointOperator v) noexcept {
  static constexpr std::string_view kNames[] = {"Eq", "NotEq", "Contains", "NotContains", "Gt",
                                                "Gte", "Lt", "Lte", "Exists"};
  return name_of(v, kNames);
}
std::string_view debug_name(RejectModeConfig v) noexcept {
  static constexpr std::string_view kNames[] = {"Response", "NetworkError"};
  return name_of(v, kNames);
}
std::string_view debug_name(RateLimitModeConfig v) noexcept {
  static constexpr std::string_view kNames[] = {"Throttle", "Offline"};
  return name_of(v, kNames);
}
std::string_view debug_name(DnsResolveMode v) noexcept {
  static constexpr std::string_view kNames[] = {"Default", "Custom"};
  return name_of(v, kNames);
}
std::string_view debug_name(BreakpointMode v) noexcept {
  static constexpr std::string_view kNames[] = {"Request", "Response", "Both"};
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

namespace {

// The member name of a record key: "subType" is sub_type, "delayMs" delay_ms.
void member_name(std::string_view key, std::string& out) {
  out.clear();
  for (const char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
}

// A described record as its name and its members in declaration order.
template <class R>
void debug_fmt_record(utils::debug::Formatter& f, const R& record) {
  auto s = f.debug_struct(utils::json::record_name<R>());
  std::string name;
  utils::json::for_each_field(record, [&](std::string_view key, const auto& value) {
    member_name(key, name);
    s.field(name, value);
  });
  s.finish();
}

// Every alternative of these unions is a described record.
template <class V>
void debug_fmt_record_union(utils::debug::Formatter& f, const V& v) {
  std::visit([&f](const auto& alternative) { debug_fmt_record(f, alternative); }, v);
}

// A JSON value as the patch operations hold it: `Null`, `Bool(true)`,
// `Number(1)`, `String("a")`, `Array [...]`, `Object {"k": ...}`.
struct JsonDebug {
  const utils::json::Value& value;
};

void debug_fmt(utils::debug::Formatter& f, const JsonDebug& j) {
  const auto& v = j.value;
  if (v.is_null()) {
    f.raw("Null");
  } else if (v.is_boolean()) {
    f.debug_tuple("Bool").entry(v.get<bool>()).finish();
  } else if (v.is_number()) {
    const std::string number = v.dump();
    f.debug_tuple("Number").entry(utils::debug::Raw{number}).finish();
  } else if (v.is_string()) {
    f.debug_tuple("String").entry(v.get_ref<const std::string&>()).finish();
  } else if (v.is_array()) {
    f.raw("Array ");
    auto list = f.debug_list();
    for (const auto& item : v) list.entry(JsonDebug{item});
    list.finish();
  } else {
    f.raw("Object ");
    auto map = f.debug_map();
    for (auto it = v.begin(); it != v.end(); ++it) map.entry(it.key(), JsonDebug{it.value()});
    map.finish();
  }
}

}  // namespace

void debug_fmt(utils::debug::Formatter& f, const RuleActionConfig& v) {
  std::visit(
      [&f](const auto& action) {
        using A = std::remove_cvref_t<decltype(action)>;
        if constexpr (std::is_same_v<A, RuleActionConfig::ModifyRequest>) {
          f.debug_tuple("ModifyRequest").entry(action.value).finish();
        } else if constexpr (std::is_same_v<A, RuleActionConfig::ModifyResponse>) {
          f.debug_tuple("ModifyResponse").entry(action.value).finish();
        } else {
          debug_fmt_record(f, action);
        }
      },
      v);
}

void debug_fmt(utils::debug::Formatter& f, const ModifyRequestConfig& v) { debug_fmt_record(f, v); }
void debug_fmt(utils::debug::Formatter& f, const ModifyResponseConfig& v) { debug_fmt_record(f, v); }
void debug_fmt(utils::debug::Formatter& f, const ModifyRequestOperationConfig& v) { debug_fmt_record_union(f, v); }
void debug_fmt(utils::debug::Formatter& f, const ModifyResponseOperationConfig& v) { debug_fmt_record_union(f, v); }
void debug_fmt(utils::debug::Formatter& f, const ModifyHeaderEntryConfig& v) { debug_fmt_record(f, v); }
void debug_fmt(utils::debug::Formatter& f, const RenameHeaderEntryConfig& v) { debug_fmt_record(f, v); }

void debug_fmt(utils::debug::Formatter& f, const JsonPatchOperationConfig& v) {
  if (const auto* set = std::get_if<JsonPatchOperationConfig::Set>(&v)) {
    f.debug_struct("Set").field("path", set->path).field("value", JsonDebug{set->value}).finish();
  } else {
    debug_fmt_record_union(f, v);
  }
}

void debug_fmt(utils::debug::Formatter& f, const SpeedLimitConfig& v) { debug_fmt_record(f, v); }

void debug_fmt(utils::debug::Formatter& f, const DelayMsConfig& v) {
  if (const auto* fixed = std::get_if<DelayMsConfig::Fixed>(&v)) {
    f.debug_tuple("Fixed").entry(fixed->value).finish();
  } else {
    debug_fmt_record(f, std::get<DelayMsConfig::Range>(v));
  }
}

void debug_fmt(utils::debug::Formatter& f, const BreakpointConditionGroup& v) { debug_fmt_record(f, v); }
void debug_fmt(utils::debug::Formatter& f, const BreakpointCondition& v) { debug_fmt_record(f, v); }

}  // namespace vantrel::rules
