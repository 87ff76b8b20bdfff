#include "utils/repeat_notice.hpp"

#include <utility>

namespace vantrel::utils {

std::optional<std::uint64_t> RepeatNotice::failed(std::string_view cause, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  failing_.store(true, std::memory_order_relaxed);
  if (cause != cause_ || told_at_ == Clock::time_point{} || now - told_at_ >= interval_) {
    cause_.assign(cause);
    told_at_ = now;
    return std::exchange(held_, 0);
  }
  ++held_;
  return std::nullopt;
}

std::optional<std::uint64_t> RepeatNotice::succeeded() {
  // Every success passes here: no lock while nothing failed.
  if (!failing_.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!failing_.load(std::memory_order_relaxed)) return std::nullopt;
  failing_.store(false, std::memory_order_relaxed);
  cause_.clear();
  told_at_ = {};
  if (held_ == 0) return std::nullopt;
  return std::exchange(held_, 0);
}

}  // namespace vantrel::utils
