#pragma once
// Whether rule-trace lines are written: the `enableLogging` flag of the stored
// rule settings. The configuration store sets it whenever it loads or saves
// those settings; every rule trace asks it first. Off until set. It lives in
// the process registry, so a scoped registry starts a test with it off.
namespace vantrel::platform {

bool config_rule_logging_enabled() noexcept;
void set_config_rule_logging_enabled(bool enabled) noexcept;

}  // namespace vantrel::platform
