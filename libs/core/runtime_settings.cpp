#include "core/runtime_settings.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/config_store.hpp"
#include "rules/runtime.hpp"
#include "utils/log.hpp"
#include "utils/once_cell.hpp"
#include "utils/process_registry.hpp"

namespace vantrel::core {

namespace {

const std::shared_ptr<spdlog::logger>& store_log() {
  static const auto logger = utils::log::logger("vantrel_core::config_store");
  return logger;
}

// One slot: a value behind a reader-writer lock held only for a copy or a
// replacement, and the mark of an update that failed halfway.
template <class T>
class Slot {
 public:
  explicit Slot(T initial) : value_(std::move(initial)) {}

  // The value, or none when the slot is damaged.
  std::optional<T> read() const {
    std::shared_lock lock(mutex_);
    if (damaged_.load(std::memory_order_relaxed)) return std::nullopt;
    return value_;
  }

  // Runs `update` on the value under the write lock; false (nothing done)
  // when the slot is damaged. An update that throws damages the slot.
  template <class F>
  bool write(F&& update) {
    std::unique_lock lock(mutex_);
    if (damaged_.load(std::memory_order_relaxed)) return false;
    try {
      update(value_);
    } catch (...) {
      damaged_.store(true, std::memory_order_relaxed);
      throw;
    }
    return true;
  }

  void mark_damaged() noexcept { damaged_.store(true, std::memory_order_relaxed); }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
  std::atomic<bool> damaged_{false};
};

struct RuntimeSettings {
  Slot<DnsConfigsSnapshot> dns{std::make_shared<const rules::DnsConfigs>()};
  Slot<rules::RateLimitStoreConfig> rate_limits{rules::RateLimitStoreConfig{}};
  Slot<bool> rule_logging{true};
  utils::OnceCell<std::shared_ptr<ConfigPersistence>> store;
};

RuntimeSettings& settings() { return utils::process_registry().get<RuntimeSettings>(); }

}  // namespace

DnsConfigsSnapshot empty_dns_configs() {
  static const DnsConfigsSnapshot defaults = std::make_shared<const rules::DnsConfigs>();
  return defaults;
}

DnsConfigsSnapshot get_global_dns_configs() {
  if (auto v = settings().dns.read()) return std::move(*v);
  VANTREL_LOG_WARN(store_log(), "DNS config lock poisoned");
  return empty_dns_configs();
}

void set_global_dns_configs(rules::DnsConfigs configs) {
  // Built before the lock, so the lock only covers the swap.
  auto next = std::make_shared<const rules::DnsConfigs>(std::move(configs));
  if (!settings().dns.write([&](DnsConfigsSnapshot& slot) { slot = std::move(next); })) {
    VANTREL_LOG_WARN(store_log(), "Failed to update global DNS configs (lock poisoned)");
  }
}

rules::RateLimitStoreConfig get_global_rate_limits() {
  return settings().rate_limits.read().value_or(rules::RateLimitStoreConfig{});
}

bool get_global_rule_settings() { return settings().rule_logging.read().value_or(true); }

void set_global_config_store(std::shared_ptr<ConfigPersistence> store) {
  if (!settings().store.set(std::move(store))) {
    VANTREL_LOG_DEBUG(store_log(), "Global config store already set");
  }
}

std::shared_ptr<ConfigPersistence> global_config_store() {
  const auto* store = settings().store.get();
  return store == nullptr ? nullptr : *store;
}

void apply_document_to_globals(const VantrelDatStore& document) {
  set_global_dns_configs(document.dns_configs);
  if (!settings().rate_limits.write([&](rules::RateLimitStoreConfig& slot) { slot = document.rate_limits; })) {
    VANTREL_LOG_WARN(store_log(), "Failed to update global rate limits (lock poisoned)");
  }
  const bool logging = document.rule_settings.enable_logging;
  // The rules' own switch is set under this slot's lock: the two never disagree
  // for a reader that takes the slot first.
  if (!settings().rule_logging.write([&](bool& slot) {
        slot = logging;
        rules::set_rule_logging_enabled(logging);
      })) {
    VANTREL_LOG_WARN(store_log(), "Failed to update global rule settings (lock poisoned)");
  }
}

boost::asio::awaitable<DnsConfigsSnapshot> refresh_dns_configs() {
  // A reload applies the whole document, the DNS slot included.
  if (auto store = global_config_store()) co_await store->reload_if_changed();
  co_return get_global_dns_configs();
}

void mark_runtime_slot_damaged(RuntimeSlot slot) {
  switch (slot) {
    case RuntimeSlot::DnsConfigs: settings().dns.mark_damaged(); return;
    case RuntimeSlot::RateLimits: settings().rate_limits.mark_damaged(); return;
    case RuntimeSlot::RuleSettings: settings().rule_logging.mark_damaged(); return;
  }
}

}  // namespace vantrel::core
