#include "api/bypass_commands.hpp"

#include <memory>
#include <utility>

#include "api/bypass.hpp"
#include "api/failure_texts.hpp"
#include "core/config.hpp"
#include "utils/log.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::bypass {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::bypass");
  return logger;
}

constexpr std::string_view kPersistFailed = "Failed to persist bypass configuration: ";

}  // namespace

utils::Awaitable<CommandResult<rules::BypassMode>> get_bypass_list(std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_bypass_list command invoked");
  if (state->config_store) {
    auto document = co_await state->config_store->load_snapshot();
    if (document) co_return document->bypass_rules.to_bypass_mode();
  }
  auto guard = co_await state->proxy->mutex.lock();
  co_return state->proxy->manager->bypass_config();
}

utils::Awaitable<CommandResult<Unit>> update_bypass_list(std::shared_ptr<const ProxyState> state,
                                                         rules::BypassMode bypass_mode) {
  VANTREL_LOG_INFO(log(), "update_bypass_list command invoked");
  auto edit = [mode = bypass_mode](core::VantrelDatStore& document) -> utils::Result<void> {
    rules::bypass_store_from_list(document.bypass_rules, mode);
    return {};
  };
  // Held to the end of the save, so two updates are stored in the order they
  // went live.
  auto guard = co_await state->proxy->mutex.lock();
  auto updated = co_await state->proxy->manager->update_bypass_list(std::move(bypass_mode));
  if (!updated) co_return std::unexpected(failure_text("Failed to update bypass list: ", updated.error()));
  if (!state->config_store) co_return Unit{};
  auto saved = co_await state->config_store->edit_snapshot(std::move(edit));
  if (!saved) co_return std::unexpected(running_not_saved_text(kPersistFailed, saved.error().error));
  VANTREL_LOG_INFO(log(), "Bypass configuration persisted to disk");
  co_return Unit{};
}

utils::Awaitable<CommandResult<rules::BypassRuleStore>> get_bypass_rules_store(
    std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_bypass_rules_store command invoked");
  if (state->config_store) {
    auto document = co_await state->config_store->load_snapshot();
    // As stored: what the user gave is what the user gets back.
    if (document) co_return std::move(document->bypass_rules);
  }
  co_return rules::BypassRuleStore::default_store();
}

utils::Awaitable<CommandResult<Unit>> update_bypass_rules_store(std::shared_ptr<const ProxyState> state,
                                                                rules::BypassRuleStore bypass_store) {
  VANTREL_LOG_INFO(log(), "update_bypass_rules_store command invoked");
  // Stored as given and checked as given, like a plain list: nothing is
  // normalised into a pattern that update_bypass_list would refuse.
  rules::BypassMode live = bypass_store.to_bypass_mode();
  if (auto valid = core::validate_domain_patterns(live); !valid) {
    co_return std::unexpected(failure_text("Bypass rules validation failed: ", valid.error()));
  }
  auto guard = co_await state->proxy->mutex.lock();
  auto updated = co_await state->proxy->manager->update_bypass_list(std::move(live));
  if (!updated) co_return std::unexpected(failure_text("Failed to update bypass list: ", updated.error()));
  if (!state->config_store) co_return Unit{};
  auto edit = [store = std::move(bypass_store)](core::VantrelDatStore& document) -> utils::Result<void> {
    document.bypass_rules = store;
    return {};
  };
  auto saved = co_await state->config_store->edit_snapshot(std::move(edit));
  if (!saved) co_return std::unexpected(running_not_saved_text(kPersistFailed, saved.error().error));
  co_return Unit{};
}

utils::Awaitable<CommandResult<std::vector<std::string>>> get_default_bypass_list() {
  VANTREL_LOG_DEBUG(log(), "get_default_bypass_list command invoked");
  co_return default_bypass_list();
}

utils::Awaitable<CommandResult<std::vector<rules::BypassRuleGroup>>> get_default_bypass_groups() {
  VANTREL_LOG_DEBUG(log(), "get_default_bypass_groups command invoked");
  co_return rules::default_bypass_groups();
}

namespace {

// A copy of the live list, held by a tester for its whole answer.
utils::Awaitable<std::unique_ptr<rules::BypassState>> live_copy(const ProxyState& state) {
  auto guard = co_await state.proxy->mutex.lock();
  co_return std::make_unique<rules::BypassState>(state.proxy->manager->bypass_config());
}

}  // namespace

utils::Awaitable<CommandResult<BypassTestResult>> test_bypass_rule(std::shared_ptr<const ProxyState> state,
                                                                   std::string domain) {
  VANTREL_LOG_DEBUG(log(), "test_bypass_rule command invoked for domain: {}", domain);
  const auto list = co_await live_copy(*state);
  const bool bypass = rules::should_bypass_host(*list, domain);
  co_return BypassTestResult{bypass, !bypass, std::string(rules::bypass_mode_name(*list)),
                             rules::matched_bypass_pattern(*list, domain)};
}

utils::Awaitable<CommandResult<std::vector<BatchBypassTestResult>>> batch_test_bypass_rules(
    std::shared_ptr<const ProxyState> state, std::vector<std::string> domains) {
  VANTREL_LOG_DEBUG(log(), "batch_test_bypass_rules command invoked for {} domains", domains.size());
  const auto list = co_await live_copy(*state);
  std::vector<BatchBypassTestResult> results;
  results.reserve(domains.size());
  for (std::string& domain : domains) {
    const bool bypass = rules::should_bypass_host(*list, domain);
    results.push_back(BatchBypassTestResult{std::move(domain), bypass, !bypass});
  }
  co_return results;
}

utils::Awaitable<CommandResult<bool>> validate_bypass_mode(rules::BypassMode bypass_mode) {
  VANTREL_LOG_DEBUG(log(), "validate_bypass_mode command invoked");
  if (auto valid = core::validate_domain_patterns(bypass_mode); !valid) {
    co_return std::unexpected(failure_text("Bypass mode validation failed: ", valid.error()));
  }
  co_return true;
}

utils::Awaitable<CommandResult<PatternTypeInfo>> validate_domain_pattern(std::string pattern) {
  VANTREL_LOG_DEBUG(log(), "validate_domain_pattern command invoked for: {}", pattern);
  std::string type = "exact";
  if (pattern.starts_with("*.")) type = pattern.ends_with(".*") ? "wildcard_suffix" : "wildcard";
  co_return PatternTypeInfo{std::move(pattern), std::move(type)};
}

}  // namespace vantrel::app::api::bypass
