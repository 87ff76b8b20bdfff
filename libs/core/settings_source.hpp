// Where a connection gets the settings of the configuration document that it
// keeps for its whole life: the DNS configurations of the rules and the global
// rate limits, as one immutable snapshot shared by every connection accepted
// while it is current.
//
// The store hands the source every document it loads or saves, so a saved
// change applies to the next connection. A hand edit of the file is noticed by
// a watch on its folder, which only marks the snapshot stale: the next
// connection then has the store reload the file. Without a watch (none could
// be set up, or the folder went away) every connection asks the store to
// reload when the file changed, which costs a stat.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "core/runtime_settings.hpp"
#include "rules/speed_limits.hpp"

namespace vantrel::core {

class ConfigPersistence;
struct VantrelDatStore;

struct DocumentSettings {
  // Never null.
  DnsConfigsSnapshot dns_configs = empty_dns_configs();
  rules::RateLimitStoreConfig rate_limits;
};
using SharedDocumentSettings = std::shared_ptr<const DocumentSettings>;

class SettingsSource {
 public:
  // Defaults until the first document; no store to reload from.
  SettingsSource();
  // Starts from `document`, the one the store loaded last.
  SettingsSource(std::shared_ptr<ConfigPersistence> store, const VantrelDatStore& document);

  SettingsSource(const SettingsSource&) = delete;
  SettingsSource& operator=(const SettingsSource&) = delete;

  // A document the store has just loaded or saved becomes the snapshot.
  void publish(const VantrelDatStore& document);
  // The file may have changed on disk: the next current() reloads it.
  void mark_stale() noexcept;
  // Whether a watch reports changes of the file; false (the start) makes
  // every current() check the file itself.
  void set_watched(bool watched) noexcept;

  // The snapshot for a connection starting now: reloads the document first
  // when the file may have changed. Never fails.
  boost::asio::awaitable<SharedDocumentSettings> current();
  // The snapshot as it is, without looking at the file.
  SharedDocumentSettings peek() const;

 private:
  std::shared_ptr<ConfigPersistence> store_;
  mutable std::mutex mutex_;  // only for copying or replacing `snapshot_`
  SharedDocumentSettings snapshot_;
  std::atomic<bool> stale_{false};
  std::atomic<bool> watched_{false};
};

}  // namespace vantrel::core
