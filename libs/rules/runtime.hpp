// The rule-trace switch: whether "[规则追踪]" lines are written. Process-wide,
// on from the start until the configuration store applies the stored rule
// settings, and from then on following their `enableLogging`.
#pragma once

namespace vantrel::rules {

bool rule_logging_enabled() noexcept;
void set_rule_logging_enabled(bool enabled) noexcept;

}  // namespace vantrel::rules
