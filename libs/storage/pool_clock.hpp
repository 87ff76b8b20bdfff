// The time the database pool reads and waits on. The program uses the steady
// clock; tests move a manual one on, so the pool's idle, lifetime and
// checkout limits are tried without waiting for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "utils/function_ref.hpp"

namespace vantrel::storage {

class PoolClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~PoolClock() = default;
  virtual time_point now() const = 0;
  // Waits on `cv` (with `lock` held on entry and on return) until `done`
  // holds or the clock reaches `deadline`; done's last answer.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                          utils::FunctionRef<bool()> done) = 0;

  // The steady clock, shared by every pool that was given none.
  static const std::shared_ptr<PoolClock>& steady();
};

}  // namespace vantrel::storage
