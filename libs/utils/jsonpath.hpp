// JSONPath queries (RFC 9535) over parsed JSON documents: the part of the
// language that body-patch rules use, plus in-place `set` and `remove` over the
// selected nodes.
//
// Supported: `$`, `@` (inside filters), `.name`, `.*`, `['name']` / `["name"]`
// with the RFC escapes, `[index]` (negative counts from the end), `[*]`,
// `[start:end:step]`, unions of any of these, `..` before a name, `*` or
// brackets, and filters `[?expr]` with `&&`, `||`, `!`, parentheses, existence
// tests (`@.x`, `$.x`) and comparisons `== != < <= > >=` between singular
// queries and literals (numbers, strings, true, false, null). Function
// extensions (`length()`, `match()` ...) are rejected at compile time.
//
// The grammar is the RFC's, strictly: no white space before `$` or after the
// last segment, `.1` is not a member name, "01" is not an index.
//
// Work is bounded: compiling rejects nesting deeper than kMaxNesting, and an
// evaluation that would visit more than kWorkLimit nodes (a hostile chain of
// `..` over a deep document, say) stops with an error instead of running on.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/writer.hpp"

namespace vantrel::utils::jsonpath {

namespace detail {
struct Query;
struct PathAccess;
}  // namespace detail

// Parentheses and nested filters deeper than this are refused by compile().
inline constexpr int kMaxNesting = 64;
// Node visits (selector outputs, descendant steps, filter tests, comparison
// steps) one evaluation may spend.
inline constexpr std::size_t kWorkLimit = std::size_t{1} << 22;

// A compiled query. Immutable, cheap to copy, safe to share between threads.
class Path {
 public:
  const std::string& text() const noexcept { return text_; }
  // True for the bare `$`, the only query that selects the document itself.
  bool selects_root() const noexcept;

 private:
  friend std::expected<Path, std::string> compile(std::string_view);
  friend struct detail::PathAccess;
  Path(std::string text, std::shared_ptr<const detail::Query> query);

  std::string text_;
  std::shared_ptr<const detail::Query> query_;
};

// Error texts are short and stable: "empty path", "path is not valid UTF-8",
// "path must start with '$'", "expected ']' at position 4", "invalid index at
// position 2", "unterminated string at position 2", "invalid escape at position
// 5", "comparison needs a singular query at position 3", "literal must be part
// of a comparison at position 3", "function extensions are not supported at
// position 3", "nesting too deep at position 70", ... (positions are byte
// offsets into the path).
std::expected<Path, std::string> compile(std::string_view text);

// The selected nodes in RFC order (duplicates kept: `$[0,0]` gives the first
// element twice). Pointers stay valid until `doc` is modified.
// Error: "query exceeds the work limit".
std::expected<std::vector<const json::Value*>, std::string> select(const Path& path, const json::Value& doc);

// Replaces every selected node with a copy of `replacement` and returns how many
// distinct nodes were selected. Never creates a member or an element. The bare
// `$` replaces the whole document (count 1).
std::expected<std::size_t, std::string> set_all(const Path& path, json::Value& doc, const json::Value& replacement);

// Removes every selected object member and array element and returns how many
// distinct nodes were removed. An object member is removed by moving the
// object's last member into its place; an array element by moving the later
// elements up. Selected nodes are removed one at a time in reverse document
// order, so earlier positions stay valid and a node inside an already removed
// one is gone with it: removing `a` and `b` from {a,b,c,d} removes b (giving
// a,d,c), then a (giving c,d). The document itself is never removed: the bare
// `$` removes nothing (count 0).
std::expected<std::size_t, std::string> remove_all(const Path& path, json::Value& doc);

// Removes the member at `pos` of `object` the way `remove_all` does: the last
// member moves into its place.
void swap_remove_member(json::Value::object_t& object, std::size_t pos);

}  // namespace vantrel::utils::jsonpath
