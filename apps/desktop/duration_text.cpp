#include "duration_text.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace vantrel::app {

std::string duration_text(std::chrono::nanoseconds elapsed) {
  struct Unit {
    std::uint64_t nanos;
    int digits;  // of the fractional part at full precision
    const char* name;
  };
  static constexpr std::array<Unit, 3> kUnits{{{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}}};

  const std::uint64_t ns = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
  for (const Unit& unit : kUnits) {
    if (ns < unit.nanos) continue;
    const std::uint64_t whole = ns / unit.nanos;
    std::uint64_t rest = ns % unit.nanos;
    if (rest == 0) return fmt::format("{}{}", whole, unit.name);
    int digits = unit.digits;
    while (rest % 10 == 0) {
      rest /= 10;
      --digits;
    }
    return fmt::format("{}.{:0{}}{}", whole, rest, digits, unit.name);
  }
  return fmt::format("{}ns", ns);
}

}  // namespace vantrel::app
