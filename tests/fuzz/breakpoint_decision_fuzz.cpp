// Feeds arbitrary bytes to the JSON parser and the readers of the breakpoint
// decision and the breakpoint event (nested records, unit enumerations in both
// shapes, the two-member tagged form), and the text readers of the decision and
// the runtime settings, which refuse repeated keys. A reader must return a
// record or an error text; a record it returns must write out and read back
// unchanged, and what the text reader accepts the tree reader reads alike.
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

// The text reader accepts less than the tree reader (repeats), never more or
// otherwise.
template <class T, class ReadText>
void strict_text(std::string_view text, ReadText read_text) {
  auto strict = read_text(text);
  if (!strict) {
    if (strict.error().empty()) __builtin_trap();
    return;
  }
  // A container nested past the depth limit may stand as a skipped unknown
  // value for the text reader, while the tree parser refuses it.
  auto tree = json::parse(text);
  if (!tree) return;
  auto lenient = json::from_value<T>(*tree);
  if (!lenient || !(*lenient == *strict)) __builtin_trap();
  auto again = read_text(json::to_json(*strict));
  if (!again || !(*again == *strict)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace bp = vantrel::core::breakpoint;
  strict_text<bp::BreakpointDecisionRequest>(text, bp::read_decision_request_text);
  strict_text<bp::BreakpointRuntimeConfig>(text, bp::read_runtime_config_text);
  auto value = json::parse(text);
  if (!value) return 0;
  round_trip<vantrel::core::breakpoint::BreakpointDecisionRequest>(*value);
  round_trip<vantrel::core::breakpoint::BreakpointEvent>(*value);
  round_trip<vantrel::core::SessionFilter>(*value);
  return 0;
}
