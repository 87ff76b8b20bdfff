// A failure that repeats (a full disk fails every write alike) told once a
// minute for one cause, with the number of repeats held back in between.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::utils {

// Safe from any thread.
class RepeatNotice {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{60};

  explicit RepeatNotice(Clock::duration interval = kInterval) : interval_(interval) {}

  // Whether a failure with `cause` is told now, and how many failures were
  // held back since the last line. A new cause is told at once.
  std::optional<std::uint64_t> failed(std::string_view cause, Clock::time_point now = Clock::now());
  // The operation succeeded: the number of failures held back since the last
  // line (to be told now), none when there were none. The next failure is
  // told at once.
  std::optional<std::uint64_t> succeeded();

 private:
  Clock::duration interval_;
  std::mutex mutex_;
  std::string cause_;
  Clock::time_point told_at_{};
  std::uint64_t held_ = 0;
  std::atomic<bool> failing_{false};
};

}  // namespace vantrel::utils
