// What the bypass-list commands hand between the interface and the rule
// model: a whole store, every pattern re-derived from its text on the way,
// and the default groups flattened into their pattern texts.
#pragma once

#include <string>
#include <vector>

#include "rules/bypass_store.hpp"

namespace vantrel::app::api::bypass {

// The store with each entry's pattern parsed anew from its text (its kind and
// normalised text, whatever kind it came with); an entry whose text
// normalises to nothing is dropped, its group kept. Mode, groups, flags and
// order stay.
rules::BypassRuleStore convert_bypass_rule_store(rules::BypassRuleStore store);

// The pattern texts of every entry of the default groups, in the rule model's
// order, enabled or not, repeats kept.
std::vector<std::string> default_bypass_list();

}  // namespace vantrel::app::api::bypass
