// Placeholder until the statistics land.
#include "storage/session_repo.hpp"

namespace vantrel::storage {

utils::Result<std::vector<core::StatItem>> SessionRepository::get_domain_stats() const { return std::vector<core::StatItem>{}; }
utils::Result<std::vector<core::StatItem>> SessionRepository::get_process_stats() const { return std::vector<core::StatItem>{}; }
utils::Result<std::vector<core::StatItem>> SessionRepository::get_device_stats() const { return std::vector<core::StatItem>{}; }
utils::Result<std::vector<core::StatItem>> SessionRepository::get_matched_rule_stats() const { return std::vector<core::StatItem>{}; }
utils::Result<std::vector<core::StatItem>> SessionRepository::get_dns_source_stats() const { return std::vector<core::StatItem>{}; }

}  // namespace vantrel::storage
