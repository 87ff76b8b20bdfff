// JSON patches and find-and-replace over message bodies held in memory.
#include "protocols/engines/shared/body_rewrite.hpp"

#include <string>
#include <utility>
#include <variant>

#include "utils/json/parse.hpp"
#include "utils/json/writer.hpp"
#include "utils/jsonpath.hpp"
#include "utils/regex_replace.hpp"
#include "utils/text.hpp"

namespace vantrel::protocols::shared {
namespace {

using utils::ProxyError;
using utils::Result;
namespace json = utils::json;
namespace jsonpath = utils::jsonpath;

// Nodes a `set` may copy into the document in one operation (matches times the
// size of the value): a recursive path over a large body with a large value
// would otherwise multiply memory without bound.
constexpr std::size_t kMaxCopiedNodes = std::size_t{1} << 20;

std::unexpected<ProxyError> action_failed(std::string message) {
  return utils::fail(ProxyError::rule_action_failed(std::move(message)));
}

std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

BodyBytes to_bytes(std::string_view text) { return BodyBytes(text.begin(), text.end()); }

Result<void> check_utf8(std::string_view text) {
  if (auto valid = utils::validate_utf8(text); !valid) {
    return action_failed("Body is not valid UTF-8: " + valid.error().to_string());
  }
  return {};
}

// The nodes of `v`, counting stops once past `limit`.
std::size_t count_nodes(const json::Value& v, std::size_t limit) {
  std::vector<const json::Value*> pending{&v};
  std::size_t n = 0;
  while (!pending.empty() && n <= limit) {
    const json::Value* at = pending.back();
    pending.pop_back();
    ++n;
    if (at->is_structured()) {
      for (const auto& child : *at) pending.push_back(&child);
    }
  }
  return n;
}

Result<void> set_nodes(json::Value& doc, const jsonpath::Path& path, const json::Value& value) {
  if (value.is_structured() && !value.empty()) {
    const std::size_t size = count_nodes(value, kMaxCopiedNodes);
    auto selected = jsonpath::select(path, doc);
    if (!selected) return action_failed("JSONPath error: " + selected.error());
    if (size > kMaxCopiedNodes || selected->size() > kMaxCopiedNodes / size) {
      return action_failed("JSONPath error: query exceeds the work limit");
    }
  }
  auto done = jsonpath::set_all(path, doc, value);
  if (!done) return action_failed("JSONPath error: " + done.error());
  return {};
}

std::string_view rename_key(std::string_view path) {
  while (path.starts_with("$.")) path.remove_prefix(2);
  return utils::trim(path);
}

Result<void> rename_member(json::Value& doc, const rules::JsonPatchOperationConfig::Rename& op,
                           EmptyRenameName empty_names) {
  const auto from = rename_key(op.from);
  const auto to = rename_key(op.to);
  if (empty_names == EmptyRenameName::Refuse && (from.empty() || to.empty())) {
    return action_failed("Rename JSON path cannot be empty");
  }
  if (!doc.is_object()) return action_failed("Rename currently only supports top-level JSON object fields");
  auto& object = doc.get_ref<json::Value::object_t&>();
  const auto& members = static_cast<const json::Value::object_t::Container&>(object);
  std::size_t pos = 0;
  while (pos < members.size() && members[pos].first != from) ++pos;
  if (pos == members.size()) return {};
  json::Value value = std::move(object.begin()[static_cast<std::ptrdiff_t>(pos)].second);
  jsonpath::swap_remove_member(object, pos);
  // An existing member keeps its place; a new one goes at the end.
  object[std::string(to)] = std::move(value);
  return {};
}

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

Result<void> apply_patch(json::Value& doc, const rules::JsonPatchOperationConfig& operation,
                         EmptyRenameName empty_names) {
  return std::visit(
      Overloaded{
          [&](const rules::JsonPatchOperationConfig::Set& op) -> Result<void> {
            auto path = jsonpath::compile(op.path);
            if (!path) return action_failed("JSONPath error: " + path.error());
            return set_nodes(doc, *path, op.value);
          },
          [&](const rules::JsonPatchOperationConfig::Remove& op) -> Result<void> {
            auto path = jsonpath::compile(op.path);
            if (!path) return action_failed("JSONPath error: " + path.error());
            auto done = jsonpath::remove_all(*path, doc);
            if (!done) return action_failed("JSONPath error: " + done.error());
            return {};
          },
          [&](const rules::JsonPatchOperationConfig::Rename& op) { return rename_member(doc, op, empty_names); },
      },
      static_cast<const rules::JsonPatchOperationConfig::variant&>(operation));
}

}  // namespace

Result<BodyBytes> apply_json_patch(std::span<const std::uint8_t> body,
                                   std::span<const rules::JsonPatchOperationConfig> operations,
                                   EmptyRenameName empty_names) {
  const auto text = as_text(body);
  if (auto valid = check_utf8(text); !valid) return utils::fail(std::move(valid.error()));
  json::Value doc = json::Value::object();
  if (!text.empty()) {
    // The parser's depth limit keeps hostile nesting away from every recursive
    // step below (evaluation, copies, the writer).
    auto parsed = json::parse(text);
    if (!parsed) return action_failed("Body is not valid JSON: " + parsed.error());
    doc = std::move(*parsed);
  }
  for (const auto& operation : operations) {
    if (auto done = apply_patch(doc, operation, empty_names); !done) return utils::fail(std::move(done.error()));
  }
  // The writer cannot fail here: the parser refuses numbers out of double
  // range, and strings were checked as UTF-8 (set values come from the parsed
  // rule document). Integers that fit 64 bits keep their digits; other numbers
  // are written shortest round-trip, with ".0" on integral values.
  std::string out;
  out.reserve(text.size() + 16);
  json::Writer(out).value(doc);
  return to_bytes(out);
}

Result<BodyBytes> apply_text_replace(std::span<const std::uint8_t> body, std::string_view find,
                                     std::string_view replace, bool use_regex, bool replace_all) {
  const auto text = as_text(body);
  if (auto valid = check_utf8(text); !valid) return utils::fail(std::move(valid.error()));
  if (!use_regex) return to_bytes(utils::literal_replace(text, find, replace, replace_all));
  auto re = utils::compile_regex(find);
  if (!re) return action_failed("Invalid regex pattern: " + re.error());
  return to_bytes(utils::regex_replace(**re, text, replace, replace_all));
}

}  // namespace vantrel::protocols::shared
