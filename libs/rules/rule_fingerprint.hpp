// A 64-bit fingerprint of a forward-rule list, to tell whether the stored list
// differs from the one the engine runs. It hashes the list's compact JSON text
// with a fixed key, so it is the same in every process and on every machine.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "rules/forward_config.hpp"
#include "utils/siphash.hpp"

namespace vantrel::rules {

// The list as one compact JSON array, every key of every rule written.
std::string forward_rules_to_json(std::span<const ForwardRuleConfig> rules);

// SipHash-1-3 with the all-zero key over that text followed by one 0xFF byte.
std::uint64_t forward_rule_fingerprint(std::span<const ForwardRuleConfig> rules);

using utils::siphash;

}  // namespace vantrel::rules
