// Speed limits as rules and the stored settings give them (kilobits per
// second, 1 kbps = 125 bytes per second), and the combined bandwidth limits of
// one exchange that the token buckets of the network library enforce.
#pragma once

#include <cstdint>
#include <optional>

#include "utils/json/record.hpp"

namespace vantrel::rules {

// One direction's speed; a `max` of 0 means no limit.
struct SpeedLimitConfig {
  std::uint32_t max = 0;
  std::optional<std::uint32_t> burst;

  friend bool operator==(const SpeedLimitConfig&, const SpeedLimitConfig&) = default;
};

// The stored global limits (`rateLimits` of the configuration document).
struct RateLimitStoreConfig {
  std::optional<SpeedLimitConfig> request_speed;
  std::optional<SpeedLimitConfig> response_speed;

  friend bool operator==(const RateLimitStoreConfig&, const RateLimitStoreConfig&) = default;
};

// Bandwidth limits of an exchange. A present rate is never 0; a present burst
// is never 0 nor below its direction's rate, and only present with that rate.
struct ThrottleConfig {
  std::optional<std::uint64_t> request_kbps;
  std::optional<std::uint64_t> request_burst_kbps;
  std::optional<std::uint64_t> response_kbps;
  std::optional<std::uint64_t> response_burst_kbps;

  static ThrottleConfig from_speed_limits(const std::optional<SpeedLimitConfig>& request_speed,
                                          const std::optional<SpeedLimitConfig>& response_speed);
  // Field by field, the primary's values win over the secondary's.
  static ThrottleConfig merge(const ThrottleConfig& primary, const ThrottleConfig& secondary);

  bool limits_anything() const noexcept { return request_kbps.has_value() || response_kbps.has_value(); }

  friend bool operator==(const ThrottleConfig&, const ThrottleConfig&) = default;
};

// Folds one more rule's limits into the accumulated ones; the later rule wins
// field by field. Absent stays absent unless `next` limits a direction.
std::optional<ThrottleConfig> merge_optional_throttle_config(std::optional<ThrottleConfig> accumulated,
                                                             const ThrottleConfig& next);

constexpr auto describe(utils::json::Tag<SpeedLimitConfig>) {
  namespace json = utils::json;
  return json::record<SpeedLimitConfig>("SpeedLimitConfig", json::required("max", &SpeedLimitConfig::max),
                                        json::optional("burst", &SpeedLimitConfig::burst));
}

// Both keys are none when absent or null, also at the end of the array form,
// so [] is the section without limits (the document and the commands agree).
constexpr auto describe(utils::json::Tag<RateLimitStoreConfig>) {
  namespace json = utils::json;
  return json::record<RateLimitStoreConfig>("RateLimitStoreConfig",
                                            json::defaulted("requestSpeed", &RateLimitStoreConfig::request_speed),
                                            json::defaulted("responseSpeed", &RateLimitStoreConfig::response_speed));
}

}  // namespace vantrel::rules
