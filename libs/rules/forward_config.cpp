#include "rules/forward_config.hpp"

#include <algorithm>
#include <random>
#include <utility>

namespace vantrel::rules {

namespace {

std::mt19937& delay_generator() {
  thread_local std::mt19937 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937(seed);
  }();
  return generator;
}

}  // namespace

std::uint32_t DelayMsConfig::sample_ms() const {
  if (const auto* fixed = std::get_if<Fixed>(this)) return fixed->value;
  const auto& range = std::get<Range>(*this);
  auto [lo, hi] = std::minmax(range.min, range.max);
  if (lo == hi) return lo;
  std::uniform_int_distribution<std::uint32_t> draw(lo, hi);
  return draw(delay_generator());
}

}  // namespace vantrel::rules

namespace vantrel::rules {

namespace {

// The common keys of an action; the modify actions keep theirs in their payload.
template <class A>
const auto& action_common(const A& action) {
  if constexpr (requires { action.value.operations; }) {
    return action.value;
  } else {
    return action;
  }
}

}  // namespace

const std::optional<std::string>& RuleActionConfig::id() const noexcept {
  return std::visit([](const auto& a) -> const std::optional<std::string>& { return action_common(a).id; }, *this);
}

const std::optional<bool>& RuleActionConfig::enabled() const noexcept {
  return std::visit([](const auto& a) -> const std::optional<bool>& { return action_common(a).enabled; }, *this);
}

std::string_view RuleActionConfig::type_name() const noexcept {
  return utils::json::desc_of<RuleActionConfig>.names[index()];
}

}  // namespace vantrel::rules
