// The built-in rule that serves the check page from disk, so a browser opened
// on the check-page host shows whether it really goes through the proxy; and
// the checks a rule's DNS actions must pass before the rule is stored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/forward_config.hpp"
#include "utils/error.hpp"

namespace vantrel::rules {

inline constexpr std::string_view kBuiltinRuleId = "builtin-kelvoran-local";
// A reserved name that never resolves: a browser that bypasses the proxy fails
// visibly instead of reaching some real site.
inline constexpr std::string_view kCheckPageHost = "kelvoran.vantrel.test";

// The application's base directory (home expanded) joined with "kelvoran".
std::filesystem::path check_page_dir();

// The built-in rule first, then `rules` without any rule claiming its id, in
// their order. The directory is check_page_dir().
std::vector<ForwardRuleConfig> builtin_kelvoran_rule(std::vector<ForwardRuleConfig> rules);
std::vector<ForwardRuleConfig> builtin_kelvoran_rule(std::vector<ForwardRuleConfig> rules,
                                                     const std::filesystem::path& check_page_dir);

// At most one enabled DNS action, first of the actions that do not choose the
// destination (those may come before it, as the pipeline order puts them),
// with an address when its mode is custom. InvalidConfig with the message for
// the user otherwise.
utils::Result<void> validate_dns_actions(const std::vector<RuleActionConfig>& actions);

// The flag when set; else whether the text is present and not blank.
bool is_non_blank(bool flag, const std::optional<std::string>& text) noexcept;

}  // namespace vantrel::rules
