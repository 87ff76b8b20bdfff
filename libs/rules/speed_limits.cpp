#include "rules/speed_limits.hpp"

#include <algorithm>

namespace vantrel::rules {

namespace {

using Kbps = std::optional<std::uint64_t>;

void direction_from_speed(const std::optional<SpeedLimitConfig>& speed, Kbps& rate, Kbps& burst) {
  rate.reset();
  burst.reset();
  if (!speed || speed->max == 0) return;
  rate = speed->max;
  if (speed->burst && *speed->burst != 0) burst = std::max<std::uint64_t>(*speed->burst, speed->max);
}

void merge_direction(Kbps p_rate, Kbps p_burst, Kbps s_rate, Kbps s_burst, Kbps& rate, Kbps& burst) {
  rate.reset();
  burst.reset();
  const Kbps chosen_rate = p_rate ? p_rate : s_rate;
  if (!chosen_rate || *chosen_rate == 0) return;
  rate = chosen_rate;
  const Kbps chosen_burst = p_burst ? p_burst : s_burst;
  if (chosen_burst && *chosen_burst != 0) burst = std::max(*chosen_burst, *chosen_rate);
}

}  // namespace

ThrottleConfig ThrottleConfig::from_speed_limits(const std::optional<SpeedLimitConfig>& request_speed,
                                                 const std::optional<SpeedLimitConfig>& response_speed) {
  ThrottleConfig out;
  direction_from_speed(request_speed, out.request_kbps, out.request_burst_kbps);
  direction_from_speed(response_speed, out.response_kbps, out.response_burst_kbps);
  return out;
}

ThrottleConfig ThrottleConfig::merge(const ThrottleConfig& primary, const ThrottleConfig& secondary) {
  ThrottleConfig out;
  merge_direction(primary.request_kbps, primary.request_burst_kbps, secondary.request_kbps,
                  secondary.request_burst_kbps, out.request_kbps, out.request_burst_kbps);
  merge_direction(primary.response_kbps, primary.response_burst_kbps, secondary.response_kbps,
                  secondary.response_burst_kbps, out.response_kbps, out.response_burst_kbps);
  return out;
}

std::optional<ThrottleConfig> merge_optional_throttle_config(std::optional<ThrottleConfig> accumulated,
                                                             const ThrottleConfig& next) {
  if (accumulated) return ThrottleConfig::merge(next, *accumulated);
  if (next.limits_anything()) return next;
  return std::nullopt;
}

}  // namespace vantrel::rules
