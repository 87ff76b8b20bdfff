// Elapsed times as the start-up summary writes them: "2.413592807s",
// "850.25ms", "12µs", "0ns".
#pragma once

#include <chrono>
#include <string>

namespace vantrel::app {

// The largest unit the time reaches (s, ms, µs, else ns), its whole count and,
// when something is left, a point and the remaining digits without trailing
// zeros. Negative times read as zero.
std::string duration_text(std::chrono::nanoseconds elapsed);

}  // namespace vantrel::app
