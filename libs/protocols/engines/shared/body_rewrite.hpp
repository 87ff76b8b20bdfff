#pragma once
// The body rewrites of modify-request and modify-response rules, one
// implementation for every protocol engine: JSON patches and find-and-replace
// over a body held in memory. Failures are RuleActionFailed errors whose
// messages the rule operations report unchanged.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "rules/forward_config.hpp"
#include "utils/error.hpp"

namespace vantrel::protocols::shared {

using BodyBytes = std::vector<std::uint8_t>;

// What a rename whose `from` or `to` is empty (after stripping "$." and white
// space) does. HTTP/1 refuses it with "Rename JSON path cannot be empty";
// HTTP/2 takes the empty text as a member name.
enum class EmptyRenameName : std::uint8_t { Allow, Refuse };

// Parses the body as JSON (an empty body is {}), runs the operations in order
// and writes the document back compactly, members in their kept order. An
// operation list that changes nothing still gives the compact form.
utils::Result<BodyBytes> apply_json_patch(std::span<const std::uint8_t> body,
                                          std::span<const rules::JsonPatchOperationConfig> operations,
                                          EmptyRenameName empty_names = EmptyRenameName::Allow);

// `find` as an RE2 pattern (with $1, ${1}, $name, ${name} and $$ in `replace`)
// or literally; the leftmost match only, or every non-overlapping one.
utils::Result<BodyBytes> apply_text_replace(std::span<const std::uint8_t> body, std::string_view find,
                                            std::string_view replace, bool use_regex, bool replace_all);

}  // namespace vantrel::protocols::shared
