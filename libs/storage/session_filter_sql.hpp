// The WHERE clause of the session list and its count, built from a
// `SessionFilter` and the screen's questions it may carry: every value a
// bound parameter, every condition parenthesised, nesting to the left.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/session.hpp"
#include "storage/sqlite.hpp"
#include "utils/error.hpp"

namespace vantrel::storage::detail {

using SqlValue = std::variant<std::int64_t, std::string>;

utils::Result<void> bind_all(Statement& st, const std::vector<SqlValue>& values);

// The filter asks one of the session screen's own questions.
bool asks_screen_questions(const core::SessionFilter& filter);

// The filter sets no condition besides the domain.
bool domain_only(const core::SessionFilter& filter);

// Which conditions ask the URL's trigram index (up to date) instead of
// reading every row: the same rows, without a scan.
struct UrlIndexUse {
  bool domain = false;
  bool search = false;
};

// The index could answer the domain filter, or the search (a text without
// wildcards to escape).
bool domain_indexable(const core::SessionFilter& filter);
bool search_indexable(const core::SessionFilter& filter);

// Appends " WHERE ..." (nothing without a condition) and the values to bind.
void append_filter_conditions(std::string& sql, std::vector<SqlValue>& binds, const core::SessionFilter& filter,
                              UrlIndexUse index);

}  // namespace vantrel::storage::detail
