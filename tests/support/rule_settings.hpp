// Sets the stored rule settings' logging switch the way a loaded document does,
// for tests of the rule-trace lines. Hold a ScopedProcessRegistry around it.
#pragma once

#include "core/config_store.hpp"
#include "core/runtime_settings.hpp"

namespace vantrel::testing_support {

inline void apply_rule_logging(bool enabled) {
  core::VantrelDatStore document;
  document.rule_settings.enable_logging = enabled;
  core::apply_document_to_globals(document);
}

}  // namespace vantrel::testing_support
