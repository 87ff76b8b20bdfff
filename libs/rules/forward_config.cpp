#include "rules/forward_config.hpp"

#include <algorithm>
#include <random>
#include <type_traits>
#include <utility>

#include "utils/text.hpp"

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

namespace vantrel::rules {

namespace {

std::uint16_t forward_order(std::string_view sub_type) noexcept {
  if (sub_type == "service") return 10;
  if (sub_type == "content" || sub_type == "local_file" || sub_type == "local_dir") return 20;
  return 39;
}

// A speed of 0 limits nothing; a burst below the rate counts as the rate.
void normalize_speed(std::optional<SpeedLimitConfig>& speed) {
  if (!speed) return;
  if (speed->max == 0) {
    speed.reset();
    return;
  }
  if (!speed->burst || *speed->burst == 0) {
    speed->burst.reset();
  } else if (*speed->burst < speed->max) {
    speed->burst = speed->max;
  }
}

void normalize_in_place(RuleActionConfig& action) {
  if (auto* rate = std::get_if<RuleActionConfig::RateLimit>(&action)) {
    if (rate->mode == RateLimitModeConfig::Offline) {
      // The speeds are not used offline, but a response speed alone marks the
      // response stage: it stays, so the action sorts and reads back there.
      if (!is_response_stage_rate_limit(*rate)) {
        rate->request_speed.reset();
        rate->response_speed.reset();
      }
    } else {
      normalize_speed(rate->request_speed);
      normalize_speed(rate->response_speed);
    }
  } else if (auto* proxy = std::get_if<RuleActionConfig::SelectUpstreamProxy>(&action)) {
    proxy->host = std::string(utils::trim(proxy->host));
    if (proxy->auth) proxy->auth->username = std::string(utils::trim(proxy->auth->username));
  } else if (auto* dns = std::get_if<RuleActionConfig::DnsResolve>(&action)) {
    if (dns->ip) {
      const auto ip = utils::trim(*dns->ip);
      if (ip.empty()) {
        dns->ip.reset();
      } else {
        dns->ip = std::string(ip);
        dns->mode = DnsResolveMode::Custom;
      }
    }
  }
}

}  // namespace

std::uint16_t RuleActionConfig::pipeline_order() const noexcept {
  return std::visit(
      [](const auto& a) -> std::uint16_t {
        using A = std::remove_cvref_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Forward>) {
          return forward_order(a.sub_type);
        } else if constexpr (std::is_same_v<A, Reject>) {
          return 30;
        } else if constexpr (std::is_same_v<A, DnsResolve>) {
          return 40;
        } else if constexpr (std::is_same_v<A, SelectUpstreamProxy>) {
          return 45;
        } else if constexpr (std::is_same_v<A, ModifyRequest>) {
          return 50;
        } else if constexpr (std::is_same_v<A, DelayRequest>) {
          return 55;
        } else if constexpr (std::is_same_v<A, RateLimit>) {
          return is_response_stage_rate_limit(a) ? 88 : 60;
        } else if constexpr (std::is_same_v<A, Breakpoint>) {
          return a.mode == BreakpointMode::Response ? 90 : 70;
        } else if constexpr (std::is_same_v<A, ModifyResponse>) {
          return 80;
        } else {
          static_assert(std::is_same_v<A, DelayResponse>);
          return 84;
        }
      },
      *this);
}

bool is_response_stage_rate_limit(const RuleActionConfig::RateLimit& action) noexcept {
  return !action.request_speed && action.response_speed;
}

RuleActionConfig RuleActionConfig::normalized() const& {
  RuleActionConfig copy = *this;
  normalize_in_place(copy);
  return copy;
}

RuleActionConfig RuleActionConfig::normalized() && {
  normalize_in_place(*this);
  return std::move(*this);
}

ForwardRuleConfig sort_rule_actions(ForwardRuleConfig rule) {
  for (auto& action : rule.actions) normalize_in_place(action);
  // Keys depend on the normalised values (a rate limit's speeds), so sort after.
  std::stable_sort(rule.actions.begin(), rule.actions.end(),
                   [](const RuleActionConfig& a, const RuleActionConfig& b) {
                     return a.pipeline_order() < b.pipeline_order();
                   });
  return rule;
}

}  // namespace vantrel::rules
