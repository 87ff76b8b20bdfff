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
