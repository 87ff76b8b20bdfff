#include "rules/response_filter.hpp"

#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <re2/re2.h>

#include "rules/regex_cache.hpp"
#include "rules/rule_debug.hpp"
#include "utils/debug_format.hpp"
#include "utils/text.hpp"

namespace vantrel::rules {

namespace {

using Op = ResponseFilterComparisonConfig;

std::optional<std::string_view> header_value(const utils::HeaderMap& headers, std::string_view name) {
  const std::string* value = headers.find_ignore_ascii_case(name);
  return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

bool compare_status(std::int32_t actual, Op op, std::int32_t expected) noexcept {
  switch (op) {
    case Op::Eq:
    case Op::Equals:
      return actual == expected;
    case Op::Neq:
      return actual != expected;
    case Op::Gt:
      return actual > expected;
    case Op::Lt:
      return actual < expected;
    case Op::Gte:
      return actual >= expected;
    case Op::Lte:
      return actual <= expected;
    case Op::Contains:
    case Op::Exists:
    case Op::Regex:
      break;
  }
  return false;
}

// The body as text, decoded once per evaluation and only when a condition reads it.
class BodyText {
 public:
  explicit BodyText(const std::optional<std::span<const std::uint8_t>>& body) noexcept : body_(body) {}

  std::optional<std::string_view> get() {
    if (!body_) return std::nullopt;
    if (!decoded_) {
      const std::string_view bytes(reinterpret_cast<const char*>(body_->data()), body_->size());
      if (utils::is_valid_utf8(bytes)) {
        view_ = bytes;
      } else {
        lossy_ = utils::utf8_lossy(bytes);
        view_ = lossy_;
      }
      decoded_ = true;
    }
    return view_;
  }

 private:
  const std::optional<std::span<const std::uint8_t>>& body_;
  bool decoded_ = false;
  std::string lossy_;
  std::string_view view_;
};

struct Judged {
  bool verdict;
  std::string detail;
};

Judged judge(const ResponseConditionConfig& condition, const ResponseView& response, BodyText& body) {
  return std::visit(
      [&](const auto& c) -> Judged {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<C, response_condition::Status>) {
          return {compare_status(response.status, c.op, c.value),
                  fmt::format("status {} {} (actual={})", debug_name(c.op), c.value, response.status)};
        } else if constexpr (std::is_same_v<C, response_condition::Header>) {
          const std::optional<std::string_view> expected =
              c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
          return {compare_filter_text(header_value(response.headers, c.key), c.op, expected),
                  fmt::format("header {} {} {}", c.key, debug_name(c.op), utils::debug::to_string(c.value))};
        } else if constexpr (std::is_same_v<C, response_condition::ContentType>) {
          return {compare_filter_text(header_value(response.headers, "content-type"), c.op, c.value),
                  fmt::format("content_type {} {}", debug_name(c.op), c.value)};
        } else if constexpr (std::is_same_v<C, response_condition::Body>) {
          return {compare_filter_text(body.get(), c.op, c.value),
                  fmt::format("body {} {}", debug_name(c.op), c.value)};
        } else {
          static_assert(std::is_same_v<C, response_condition::ResponseSource>);
          const bool same = response.source == c.value;
          const bool verdict = c.op == Op::Eq || c.op == Op::Equals ? same : c.op == Op::Neq ? !same : false;
          return {verdict, fmt::format("response_source {} {}", debug_name(c.op), debug_name(c.value))};
        }
      },
      condition);
}

}  // namespace

bool compare_filter_text(std::optional<std::string_view> actual, Op op, std::optional<std::string_view> expected) {
  switch (op) {
    case Op::Eq:
    case Op::Equals:
      return actual == expected;
    case Op::Neq:
      return actual != expected;
    case Op::Contains:
      return actual && expected && actual->find(*expected) != std::string_view::npos;
    case Op::Exists:
      return actual.has_value();
    case Op::Regex: {
      if (!actual || !expected) return false;
      const auto re = shared_regex_cache().get(*expected);
      return re && re2::RE2::PartialMatch(*actual, *re);
    }
    case Op::Gt:
    case Op::Lt:
    case Op::Gte:
    case Op::Lte:
      break;
  }
  return false;
}

ResponseFilterEvaluation evaluate_response_filter(const ResponseFilterConfig& filter, const ResponseView& response) {
  ResponseFilterEvaluation out;
  if (filter.conditions.empty()) {
    out.details.emplace_back("empty_conditions");
    out.matched = true;
    return out;
  }
  out.details.reserve(filter.conditions.size());
  BodyText body(response.body);
  bool all = true;
  bool any = false;
  for (const auto& condition : filter.conditions) {
    Judged judged = judge(condition, response, body);
    all = all && judged.verdict;
    any = any || judged.verdict;
    out.details.push_back(std::move(judged.detail));
  }
  out.matched = filter.logic == ResponseFilterLogicConfig::And ? all : any;
  return out;
}

}  // namespace vantrel::rules
