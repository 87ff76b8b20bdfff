#include "api/rule_settings.hpp"

#include <string_view>
#include <utility>

#include "api/failure_texts.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantrel::app::api::rule_settings {

namespace {

constexpr std::string_view kLoadFailed = "Failed to load rule store: ";
constexpr std::string_view kNoStore = "Config store is not available";

// The section `member` of the stored document; its default without a store.
template <class T>
utils::Awaitable<CommandResult<T>> read_section(const ProxyState& state, T core::VantrelDatStore::*member) {
  if (!state.config_store) co_return T{};
  auto document = co_await state.config_store->load_snapshot();
  if (!document) co_return std::unexpected(failure_text(kLoadFailed, document.error()));
  co_return std::move((*document).*member);
}

// Replaces the section `member` whole, in one edit of the document.
template <class T>
utils::Awaitable<CommandResult<Unit>> replace_section(const ProxyState& state, T core::VantrelDatStore::*member,
                                                      T value, std::string_view save_failed) {
  if (!state.config_store) co_return std::unexpected(std::string(kNoStore));
  auto edit = [member, value = std::move(value)](core::VantrelDatStore& document) -> utils::Result<void> {
    document.*member = value;
    return {};
  };
  auto saved = co_await state.config_store->edit_snapshot(std::move(edit));
  if (!saved) {
    const auto prefix = saved.error().step == core::EditStep::Load ? kLoadFailed : save_failed;
    co_return std::unexpected(failure_text(prefix, saved.error().error));
  }
  co_return Unit{};
}

}  // namespace

utils::Awaitable<CommandResult<rules::DnsConfigs>> get_rule_dns_configs(std::shared_ptr<const ProxyState> state) {
  co_return co_await read_section(*state, &core::VantrelDatStore::dns_configs);
}

utils::Awaitable<CommandResult<Unit>> update_rule_dns_configs(std::shared_ptr<const ProxyState> state,
                                                              rules::DnsConfigs configs) {
  co_return co_await replace_section(*state, &core::VantrelDatStore::dns_configs, std::move(configs),
                                     "Failed to persist DNS configs: ");
}

utils::Awaitable<CommandResult<rules::RateLimitStoreConfig>> get_rule_rate_limits(
    std::shared_ptr<const ProxyState> state) {
  co_return co_await read_section(*state, &core::VantrelDatStore::rate_limits);
}

utils::Awaitable<CommandResult<Unit>> update_rule_rate_limits(std::shared_ptr<const ProxyState> state,
                                                              rules::RateLimitStoreConfig rate_limits) {
  co_return co_await replace_section(*state, &core::VantrelDatStore::rate_limits, std::move(rate_limits),
                                     "Failed to persist rate limits: ");
}

utils::Awaitable<CommandResult<rules::RuleEngineSettings>> get_rule_settings(std::shared_ptr<const ProxyState> state) {
  co_return co_await read_section(*state, &core::VantrelDatStore::rule_settings);
}

utils::Awaitable<CommandResult<Unit>> update_rule_settings(std::shared_ptr<const ProxyState> state,
                                                           rules::RuleEngineSettings settings) {
  co_return co_await replace_section(*state, &core::VantrelDatStore::rule_settings, std::move(settings),
                                     "Failed to persist rule settings: ");
}

}  // namespace vantrel::app::api::rule_settings
