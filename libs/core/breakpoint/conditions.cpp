#include "core/breakpoint/conditions.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "utils/log.hpp"
#include "utils/text.hpp"

namespace vantrel::core::breakpoint {

namespace {

using rules::BreakpointOperator;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_core::breakpoint");
  return logger;
}

constexpr std::string_view kHeaderPrefix = "header:";

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A decimal number (optional sign, digits with an optional fraction, an
// optional exponent) or inf, infinity, nan in any letter case; no white space.
std::optional<double> parse_number(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (utils::eq_ignore_ascii_case(body, "inf") || utils::eq_ignore_ascii_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (utils::eq_ignore_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  // Order of magnitude of the first non-zero digit, for values out of range.
  std::optional<long long> magnitude;
  while (i < body.size() && is_digit(body[i])) {
    if (!magnitude && body[i] != '0') magnitude = 0;
    if (magnitude) ++*magnitude;
    ++i;
    ++int_digits;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    long long place = 0;
    while (i < body.size() && is_digit(body[i])) {
      --place;
      if (!magnitude && body[i] != '0') magnitude = place + 1;
      ++i;
      ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
      ++i;
      ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero.
    const bool overflow = magnitude && *magnitude + exponent > 0;
    value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{} || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<bool> compare_numbers(std::string_view actual, std::string_view expected, BreakpointOperator op) {
  const auto a = parse_number(actual);
  const auto b = parse_number(expected);
  if (!a || !b) return false;
  // Every comparison with a NaN is false, as IEEE has it.
  switch (op) {
    case BreakpointOperator::Gt:
      return *a > *b;
    case BreakpointOperator::Gte:
      return *a >= *b;
    case BreakpointOperator::Lt:
      return *a < *b;
    default:
      return *a <= *b;
  }
}

const std::string* find_header(const std::vector<HeaderEntry>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (utils::eq_ignore_ascii_case(h.name, name)) return &h.value;
  }
  return nullptr;
}

const std::string* body_of(const rules::BodyPreview& preview, const std::optional<std::string>& body) {
  if (preview.body_text) return &*preview.body_text;
  if (body) return &*body;
  return nullptr;
}

// What the field reads: the value (null when missing), or no result at all.
struct FieldValue {
  bool applies = true;
  std::optional<std::string> owned;  // a value made here (the status)
  const std::string* value = nullptr;  // a value inside a snapshot

  // Asked for after the value has reached its caller: a pointer into `owned`
  // taken before would dangle once the record is moved.
  const std::string* get() const noexcept { return owned ? &*owned : value; }
};

FieldValue read_field(std::string_view key, BreakpointStage stage, const BreakpointRequestSnapshot* request,
                      const BreakpointResponseSnapshot* response) {
  const bool at_request = stage == BreakpointStage::Request;
  FieldValue out;
  if (key == "url" || key == "method") {
    if (!at_request) return FieldValue{.applies = false, .owned = std::nullopt, .value = nullptr};
    if (request) out.value = key == "url" ? &request->url : &request->method;
  } else if (key == "status") {
    if (at_request) return FieldValue{.applies = false, .owned = std::nullopt, .value = nullptr};
    if (response) {
      out.owned = std::to_string(response->status_code);
    }
  } else if (key == "body") {
    if (at_request && request) out.value = body_of(*request, request->body);
    if (!at_request && response) out.value = body_of(*response, response->body);
  } else if (key.starts_with(kHeaderPrefix)) {
    const auto name = key.substr(kHeaderPrefix.size());
    if (at_request && request) out.value = find_header(request->headers, name);
    if (!at_request && response) out.value = find_header(response->headers, name);
  }
  return out;
}

}  // namespace

std::optional<bool> evaluate_breakpoint_condition(BreakpointStage stage, const BreakpointRequestSnapshot* request,
                                                  const BreakpointResponseSnapshot* response,
                                                  const rules::BreakpointCondition& condition) {
  const std::string key = utils::to_lowercase(utils::trim(condition.field));
  if (key.empty()) {
    VANTREL_LOG_DEBUG(log(), "[Breakpoint] skip empty condition field");
    return std::nullopt;
  }
  const FieldValue field = read_field(key, stage, request, response);
  if (!field.applies) return std::nullopt;
  const std::string* value = field.get();
  if (!value) return false;
  const std::string_view actual = *value;
  const std::string_view expected = condition.value;
  switch (condition.op) {
    case BreakpointOperator::Eq:
      return actual == expected;
    case BreakpointOperator::NotEq:
      return actual != expected;
    case BreakpointOperator::Contains:
      return actual.find(expected) != std::string_view::npos;
    case BreakpointOperator::NotContains:
      return actual.find(expected) == std::string_view::npos;
    case BreakpointOperator::Gt:
    case BreakpointOperator::Gte:
    case BreakpointOperator::Lt:
    case BreakpointOperator::Lte:
      return compare_numbers(actual, expected, condition.op);
    case BreakpointOperator::Exists:
      return true;
  }
  return false;
}

bool evaluate_breakpoint_conditions(const rules::BreakpointConditionGroup& group, BreakpointStage stage,
                                    const BreakpointRequestSnapshot* request,
                                    const BreakpointResponseSnapshot* response) {
  bool any_result = false;
  bool any_yes = false;
  bool all_yes = true;
  // Every condition is evaluated, with no early stop.
  for (const auto& condition : group.conditions) {
    if (utils::trim(condition.field).empty()) continue;
    const auto result = evaluate_breakpoint_condition(stage, request, response, condition);
    if (!result) continue;
    any_result = true;
    any_yes = any_yes || *result;
    all_yes = all_yes && *result;
  }
  if (!any_result) return true;
  const bool any_of = group.logic && utils::eq_ignore_ascii_case(*group.logic, "or");
  return any_of ? any_yes : all_yes;
}

}  // namespace vantrel::core::breakpoint
