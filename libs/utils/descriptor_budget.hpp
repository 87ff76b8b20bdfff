#pragma once
// The descriptors the proxy's connections may hold at once, counted where
// they are taken: two for each client connection (its own and its first
// destination's), two more for each HTTP/2 stream that runs beside the
// first one of its connection (a destination connection and a capture file
// of its own, at most). Running out of descriptors fails whatever asks next
// (a connect, a lookup, the database), so what may be refused is refused
// here first.
#include <atomic>
#include <cstddef>
#include <memory>

namespace vantrel::utils {

class DescriptorBudget {
 public:
  explicit DescriptorBudget(std::size_t total) noexcept : total_(total) {}

  std::size_t total() const noexcept { return total_; }
  std::size_t in_use() const noexcept { return used_.load(std::memory_order_relaxed); }

  // Takes `n` unless that would leave fewer than `keep_free` of the total.
  bool try_take(std::size_t n, std::size_t keep_free = 0) noexcept {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + n + keep_free > total_) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  // Takes `n` past the total (a connection let in for one being let go).
  void take(std::size_t n) noexcept { used_.fetch_add(n, std::memory_order_relaxed); }
  void give_back(std::size_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::size_t total_;
  std::atomic<std::size_t> used_{0};
};

// Descriptors taken from a budget, given back when it goes.
class DescriptorLease {
 public:
  DescriptorLease() = default;
  DescriptorLease(std::shared_ptr<DescriptorBudget> budget, std::size_t n) noexcept
      : budget_(std::move(budget)), n_(n) {}
  DescriptorLease(DescriptorLease&& other) noexcept : budget_(std::move(other.budget_)), n_(other.n_) {}
  DescriptorLease& operator=(DescriptorLease&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::move(other.budget_);
      n_ = other.n_;
    }
    return *this;
  }
  DescriptorLease(const DescriptorLease&) = delete;
  DescriptorLease& operator=(const DescriptorLease&) = delete;
  ~DescriptorLease() { release(); }

 private:
  void release() noexcept {
    if (budget_) budget_->give_back(n_);
    budget_.reset();
  }
  std::shared_ptr<DescriptorBudget> budget_;
  std::size_t n_ = 0;
};

}  // namespace vantrel::utils
