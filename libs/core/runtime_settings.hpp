// Settings of the configuration document that the engines need deep inside a
// connection, where no proxy manager is at hand: the DNS configurations of the
// rules, the global rate limits and the rule settings, plus the installed
// configuration store. Every load and successful save of the document rewrites
// them; readers take a snapshot and never keep a reference into a slot.
//
// Each slot has a damaged mark, set for good when an update fails while it
// holds the slot's write lock. A damaged slot never stops the proxy: readers go
// on with the default (the DNS reader says so in the log), writers skip their
// update with a warning.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rules/dns.hpp"
#include "rules/speed_limits.hpp"

namespace vantrel::core {

class ConfigPersistence;
struct VantrelDatStore;

// Shared and immutable, so a snapshot costs a reference count, not a copy of
// the maps.
using DnsConfigsSnapshot = std::shared_ptr<const rules::DnsConfigs>;

DnsConfigsSnapshot get_global_dns_configs();
// The default (empty) configurations, one shared instance.
DnsConfigsSnapshot empty_dns_configs();
void set_global_dns_configs(rules::DnsConfigs configs);
rules::RateLimitStoreConfig get_global_rate_limits();
// The stored `enableLogging`; true before any document was applied.
bool get_global_rule_settings();

// The first store installed stays; a later one is dropped (debug log).
void set_global_config_store(std::shared_ptr<ConfigPersistence> store);
std::shared_ptr<ConfigPersistence> global_config_store();

// The document's DNS configurations, rate limits and rule settings into the
// slots, one slot after the other; the rule settings also set the rules'
// trace switch.
void apply_document_to_globals(const VantrelDatStore& document);

// Picks up a hand edit of the document (the installed store reloads it when the
// file changed) and gives the DNS slot's snapshot. Cheap when nothing changed:
// one stat of the file. The accept loop asks the program's settings source
// instead, which needs no stat while its watch reports no change.
boost::asio::awaitable<DnsConfigsSnapshot> refresh_dns_configs();

// Accessors of the process-wide values. The engines do not use them: they
// read the snapshot their connection took when it was accepted.
inline DnsConfigsSnapshot dns_configs_snapshot() { return get_global_dns_configs(); }
inline rules::RateLimitStoreConfig rate_limits_snapshot() { return get_global_rate_limits(); }
inline bool config_rule_logging_enabled() { return get_global_rule_settings(); }

enum class RuntimeSlot : std::uint8_t { DnsConfigs, RateLimits, RuleSettings };
// Sets the slot's damaged mark as a failed update would; for tests of the
// readers' and writers' fallbacks.
void mark_runtime_slot_damaged(RuntimeSlot slot);

}  // namespace vantrel::core
