#pragma once
// The routing and capture settings a connection copied when it was accepted,
// so later changes of those settings do not reach a connection already running.
#include <cstdint>

#include "rules/speed_limits.hpp"

namespace vantrel::core {

// The most bytes of one body held whole in memory unless configured otherwise.
inline constexpr std::uint64_t kDefaultBodySizeLimit = 10 * 1024 * 1024;

struct RoutingSnapshot {
  // The stored global speed limits.
  rules::RateLimitStoreConfig rate_limits;
  std::uint64_t request_body_threshold_bytes = 0;
  std::uint64_t response_body_threshold_bytes = 0;
  bool capture_full_body_enabled = false;
  std::uint64_t body_size_limit = kDefaultBodySizeLimit;

  friend bool operator==(const RoutingSnapshot&, const RoutingSnapshot&) = default;
};

}  // namespace vantrel::core
