// Placeholder until the repository lands; every operation reports that it is missing.
#include "storage/session_repo.hpp"

namespace vantrel::storage {

namespace {
utils::ProxyError missing() { return utils::ProxyError::internal("not built yet"); }
}  // namespace

std::shared_ptr<SessionRepository> SessionRepository::create(DbPool pool, std::filesystem::path body_cache_dir) {
  return std::make_shared<SessionRepository>(std::move(pool), std::move(body_cache_dir));
}
SessionRepository::SessionRepository(DbPool pool, std::filesystem::path body_cache_dir)
    : pool_(std::move(pool)), body_cache_dir_(std::move(body_cache_dir)) {}

utils::Result<void> SessionRepository::save_session(const core::SessionRecord& record) const { return utils::fail(missing()); }
utils::Result<std::optional<core::SessionRecord>> SessionRepository::get_session(std::string_view id) const { return utils::fail(missing()); }
utils::Result<std::vector<core::SessionRecord>> SessionRepository::get_sessions(std::string_view connection_id) const { return utils::fail(missing()); }
utils::Result<void> SessionRepository::store_session(const core::SessionRecord& record) const { return utils::fail(missing()); }
utils::Result<void> SessionRepository::delete_session(std::string_view id) const { return utils::fail(missing()); }
utils::Result<core::SessionListResponse> SessionRepository::list_sessions(const std::optional<core::SessionFilter>& filter) const { return utils::fail(missing()); }
utils::Result<std::vector<std::uint8_t>> SessionRepository::get_session_body(std::string_view id, core::BodyType type) const { return utils::fail(missing()); }
utils::Result<void> SessionRepository::update_session(std::string_view id, core::SessionUpdate update) const { return utils::fail(missing()); }
utils::Result<void> SessionRepository::clear_sessions() const { return utils::fail(missing()); }
utils::Result<std::uint64_t> SessionRepository::clear_unsaved_sessions() const { return utils::fail(missing()); }
utils::Result<std::vector<std::string>> SessionRepository::list_session_connection_ids() const { return utils::fail(missing()); }
utils::Result<std::vector<std::string>> SessionRepository::list_unsaved_session_connection_ids() const { return utils::fail(missing()); }
utils::Result<std::uint64_t> SessionRepository::clear_all_session_records() const { return utils::fail(missing()); }
std::uint64_t SessionRepository::cleanup_body_cache(std::uint64_t max_age_secs) const { return 0; }
void SessionRepository::clear_body_cache() const {}
std::uint64_t SessionRepository::sweep_orphan_body_files(std::chrono::seconds min_age) const { return 0; }

}  // namespace vantrel::storage
