#include "core/settings_source.hpp"

#include <utility>

#include "core/config_store.hpp"

namespace vantrel::core {

namespace {

SharedDocumentSettings settings_of(const VantrelDatStore& document) {
  auto settings = std::make_shared<DocumentSettings>();
  settings->dns_configs = std::make_shared<const rules::DnsConfigs>(document.dns_configs);
  settings->rate_limits = document.rate_limits;
  return settings;
}

}  // namespace

SettingsSource::SettingsSource() : snapshot_(std::make_shared<const DocumentSettings>()) {}

SettingsSource::SettingsSource(std::shared_ptr<ConfigPersistence> store, const VantrelDatStore& document)
    : store_(std::move(store)), snapshot_(settings_of(document)) {}

void SettingsSource::publish(const VantrelDatStore& document) {
  // Built before the lock, so the lock only covers the swap.
  SharedDocumentSettings next = settings_of(document);
  std::lock_guard lock(mutex_);
  snapshot_.swap(next);
}

void SettingsSource::mark_stale() noexcept { stale_.store(true, std::memory_order_release); }

void SettingsSource::set_watched(bool watched) noexcept {
  watched_.store(watched, std::memory_order_release);
  // Whatever changed while nobody watched is picked up next.
  stale_.store(true, std::memory_order_release);
}

boost::asio::awaitable<SharedDocumentSettings> SettingsSource::current() {
  if (store_) {
    const bool check = !watched_.load(std::memory_order_acquire) || stale_.exchange(false, std::memory_order_acq_rel);
    // A reload publishes the new document through the store's listener.
    if (check) co_await store_->reload_if_changed();
  }
  co_return peek();
}

SharedDocumentSettings SettingsSource::peek() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

}  // namespace vantrel::core
