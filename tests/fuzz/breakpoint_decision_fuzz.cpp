// Feeds arbitrary bytes to the JSON parser and the readers of the breakpoint
// decision and the breakpoint event (nested records, unit enumerations in both
// shapes, the two-member tagged form). A reader must return a record or an
// error text; a record it returns must write out and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/breakpoint/events.hpp"
#include "core/session.hpp"
#include "utils/json/parse.hpp"

namespace {

namespace json = vantrel::utils::json;

template <class T>
void round_trip(const json::Value& value) {
  auto first = json::from_value<T>(value);
  if (!first) {
    if (first.error().empty()) __builtin_trap();
    return;
  }
  const std::string text = json::to_json(*first);
  auto reparsed = json::parse(text);
  if (!reparsed) __builtin_trap();
  auto second = json::from_value<T>(*reparsed);
  if (!second || !(*second == *first)) __builtin_trap();
  if (json::to_json(*second) != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;
  round_trip<vantrel::core::breakpoint::BreakpointDecisionRequest>(*value);
  round_trip<vantrel::core::breakpoint::BreakpointEvent>(*value);
  round_trip<vantrel::core::SessionFilter>(*value);
  return 0;
}
