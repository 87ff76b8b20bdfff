#include "api/forward_rules_commands.hpp"

#include <utility>

#include "api/failure_texts.hpp"
#include "utils/log.hpp"
#include "utils/loggable_url.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::forward_rules {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = utils::log::logger("vantrel_lib::api::forward_rules");
  return logger;
}

}  // namespace

utils::Awaitable<CommandResult<std::vector<rules::ForwardRuleConfig>>> get_forward_rules_config(
    std::shared_ptr<const ProxyState> state) {
  VANTREL_LOG_DEBUG(log(), "get_forward_rules_config command invoked");
  auto guard = co_await state->proxy->mutex.lock();
  auto rules = co_await state->proxy->manager->forward_rules_config();
  guard.unlock();
  if (!rules) co_return std::unexpected(failure_text("Failed to load forward rules config: ", rules.error()));
  co_return std::move(*rules);
}

utils::Awaitable<CommandResult<Unit>> update_forward_rules_config(std::shared_ptr<const ProxyState> state,
                                                                  std::vector<rules::ForwardRuleConfig> rules) {
  rules = rules::collect_forward_rules(std::move(rules));
  VANTREL_LOG_INFO(log(), "update_forward_rules_config command invoked with {} rules", rules.size());
  auto guard = co_await state->proxy->mutex.lock();
  auto replaced = co_await state->proxy->manager->replace_forward_rules(std::move(rules));
  if (!replaced) co_return std::unexpected(failure_text("Failed to update forward rules config: ", replaced.error()));
  co_return Unit{};
}

utils::Awaitable<CommandResult<Unit>> upsert_forward_rule_config(std::shared_ptr<const ProxyState> state,
                                                                 rules::ForwardRuleConfig rule) {
  rule = rules::sort_rule_actions(std::move(rule));
  VANTREL_LOG_INFO(log(), "upsert_forward_rule_config command invoked for rule: {}", rule.id);
  auto guard = co_await state->proxy->mutex.lock();
  auto upserted = co_await state->proxy->manager->upsert_forward_rule(std::move(rule));
  if (!upserted) co_return std::unexpected(failure_text("Failed to upsert forward rule config: ", upserted.error()));
  co_return Unit{};
}

utils::Awaitable<CommandResult<Unit>> delete_forward_rule_config(std::shared_ptr<const ProxyState> state,
                                                                 std::string id) {
  VANTREL_LOG_INFO(log(), "delete_forward_rule_config command invoked for rule: {}", id);
  auto guard = co_await state->proxy->mutex.lock();
  auto deleted = co_await state->proxy->manager->delete_forward_rule(std::move(id));
  if (!deleted) co_return std::unexpected(failure_text("Failed to delete forward rule config: ", deleted.error()));
  co_return Unit{};
}

utils::Awaitable<CommandResult<ForwardRuleTestResult>> test_forward_rule(std::shared_ptr<const ProxyState> state,
                                                                         std::string url) {
  // Without user-info or query, which may carry secrets.
  VANTREL_LOG_DEBUG(log(), "test_forward_rule command invoked for URL: {}", utils::loggable_url(url));
  auto guard = co_await state->proxy->mutex.lock();
  auto found = state->proxy->manager->find_forward_rule_for_url(url);
  guard.unlock();
  if (!found) co_return std::unexpected(failure_text("Failed to parse URL: ", found.error()));
  if (!*found) co_return ForwardRuleTestResult{false, std::nullopt};
  co_return ForwardRuleTestResult{true, std::move((*found)->rule.id)};
}

utils::Awaitable<CommandResult<Unit>> update_upstream(std::shared_ptr<const ProxyState> state,
                                                      std::optional<rules::DownstreamConfig> downstream_config) {
  VANTREL_LOG_INFO(log(), "update_upstream command invoked");
  {
    auto guard = co_await state->proxy->mutex.lock();
    auto updated = co_await state->proxy->manager->update_downstream_proxy(downstream_config);
    if (!updated) co_return std::unexpected(failure_text("Failed to update downstream proxy: ", updated.error()));
  }
  if (!state->config_store) co_return Unit{};
  auto edit = [proxy = std::move(downstream_config)](core::VantrelDatStore& document) -> utils::Result<void> {
    document.downstream_rules.proxy = proxy;
    return {};
  };
  auto saved = co_await state->config_store->edit_snapshot(std::move(edit));
  if (!saved) {
    co_return std::unexpected(running_not_saved_text("Failed to persist downstream proxy configuration: ",
                                                     saved.error().error));
  }
  co_return Unit{};
}

utils::Awaitable<CommandResult<Unit>> update_dns(std::shared_ptr<const ProxyState> state,
                                                 core::DnsResolverConfig dns_config) {
  VANTREL_LOG_INFO(log(), "update_dns command invoked");
  {
    auto guard = co_await state->proxy->mutex.lock();
    auto updated = co_await state->proxy->manager->update_dns_resolver(dns_config);
    if (!updated) co_return std::unexpected(failure_text("Failed to update DNS config: ", updated.error()));
  }
  if (!state->config_store) co_return Unit{};
  auto edit = [config = std::move(dns_config)](core::VantrelDatStore& document) -> utils::Result<void> {
    document.proxy_config.dns_config = config;
    return {};
  };
  auto saved = co_await state->config_store->edit_snapshot(std::move(edit));
  if (!saved) {
    co_return std::unexpected(running_not_saved_text("Failed to persist DNS configuration: ", saved.error().error));
  }
  co_return Unit{};
}

}  // namespace vantrel::app::api::forward_rules
