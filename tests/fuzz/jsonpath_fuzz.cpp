// Input: a JSONPath, a line break, then a JSON document. Compiling, selecting,
// setting and removing must return a result or an error text without crashing,
// hanging or reading out of bounds, and the mutations must agree with the
// selection.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "utils/json/parse.hpp"
#include "utils/jsonpath.hpp"

namespace jp = vantrel::utils::jsonpath;
namespace json = vantrel::utils::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const auto path = jp::compile(input.substr(0, nl));
  if (!path) {
    if (path.error().empty()) __builtin_trap();
    return 0;
  }
  auto doc = json::parse(nl == std::string_view::npos ? std::string_view("null") : input.substr(nl + 1));
  if (!doc) return 0;

  const auto selected = jp::select(*path, *doc);
  if (!selected) return 0;
  std::unordered_set<const json::Value*> distinct(selected->begin(), selected->end());
  for (const json::Value* v : distinct) {
    if (v == nullptr) __builtin_trap();
  }

  json::Value for_set = *doc;
  const auto set = jp::set_all(*path, for_set, json::Value("fuzz"));
  if (set && *set != distinct.size()) __builtin_trap();

  json::Value for_remove = *doc;
  const auto removed = jp::remove_all(*path, for_remove);
  if (removed && *removed != (path->selects_root() ? 0 : distinct.size())) __builtin_trap();
  return 0;
}
