// The session store on SQLite: one row of the `sessions` table per exchange,
// small bodies inline as base64, bodies of 64 KiB and more in body files in the
// body cache directory. The repository holds the pool, the directory and the
// statistics' tallies (behind locks of their own), so one shared instance
// serves every thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/session_storage.hpp"
#include "core/storage_writer.hpp"
#include "storage/db_pool.hpp"

namespace vantrel::storage {

struct StatsTallies;

// A body held in memory stays in its row up to this many bytes.
inline constexpr std::size_t kMaxInlineBody = core::kInlineBodyLimit;
// Body files nobody names are removed at start-up once they are this old.
inline constexpr std::chrono::seconds kOrphanBodyFileAge = std::chrono::hours(24);
// The clear of the unkept sessions removes their body files until this long
// after it began (it runs at exit, which a service manager gives a few
// seconds); the files left are listed and go at the next start.
inline constexpr std::chrono::milliseconds kBodyRemovalBudget = std::chrono::milliseconds(3000);

class SessionRepository final : public core::SessionStorage,
                                public std::enable_shared_from_this<SessionRepository> {
 public:
  // Whether create() sweeps the orphan body files itself, or leaves that to
  // its caller (a program that starts serving first and sweeps meanwhile).
  enum class Sweep : bool { Now, Later };
  // Creates the body cache directory (0700) when missing (a failure is logged
  // and later body file writes fail), then sweeps orphan body files.
  static std::shared_ptr<SessionRepository> create(DbPool pool, std::filesystem::path body_cache_dir,
                                                   Sweep sweep = Sweep::Now);
  SessionRepository(DbPool pool, std::filesystem::path body_cache_dir);

  utils::Result<void> save_session(const core::SessionData& session) const override;
  // The same save for the writer's queue: the request holds the snapshot, the
  // row is encoded from it here (unless a body file is to be written, which
  // waits for the writer's thread), the statement runs on the writer's thread
  // and `done` gets its outcome there. The repository must be shared.
  std::unique_ptr<WriteRequest> save_request(std::shared_ptr<const core::SessionData> session,
                                             core::WriteOutcome done) const;
  utils::Result<std::optional<core::SessionRecord>> get_session(std::string_view id) const override;
  utils::Result<std::vector<core::SessionRecord>> get_sessions(std::string_view connection_id) const override;
  utils::Result<void> store_session(const core::SessionRecord& record) const override;
  utils::Result<void> delete_session(std::string_view id) const override;
  utils::Result<core::SessionListResponse> list_sessions(const std::optional<core::SessionFilter>& filter) const override;
  utils::Result<void> for_each_session(utils::FunctionRef<bool(const core::SessionRecord&)> visit) const override;
  utils::Result<void> for_each_session_summary(
      utils::FunctionRef<bool(const core::SessionSummary&)> visit) const override;
  utils::Result<std::vector<core::StatItem>> get_domain_stats() const override;
  utils::Result<std::vector<core::StatItem>> get_process_stats() const override;
  utils::Result<std::vector<core::StatItem>> get_device_stats() const override;
  utils::Result<std::vector<core::StatItem>> get_matched_rule_stats() const override;
  utils::Result<std::vector<core::StatItem>> get_dns_source_stats() const override;
  utils::Result<std::vector<std::uint8_t>> get_session_body(std::string_view id, core::BodyType type) const override;
  utils::Result<void> update_session(std::string_view id, core::SessionUpdate update) const override;
  utils::Result<void> clear_sessions() const override;
  utils::Result<std::uint64_t> clear_unsaved_sessions() const override;
  utils::Result<std::uint64_t> clear_unsaved_sessions_then(
      utils::FunctionRef<void(const utils::Result<std::uint64_t>&)> meanwhile) const override;
  utils::Result<void> truncate_log() const override;
  utils::Result<std::vector<std::string>> list_session_connection_ids() const override;
  utils::Result<std::vector<std::string>> list_unsaved_session_connection_ids() const override;
  utils::Result<std::uint64_t> clear_all_session_records() const override;
  std::uint64_t cleanup_body_cache(std::uint64_t max_age_secs) const override;
  void clear_body_cache() const override;
  std::optional<std::filesystem::path> body_file_in_cache(const std::filesystem::path& path) const override;

  // Removes the body files older than `min_age` that no row names, and those
  // an earlier clear listed as left, whatever their age, unless a row names
  // them; the number removed.
  std::uint64_t sweep_orphan_body_files(std::chrono::seconds min_age = kOrphanBodyFileAge) const;

  // Gives the space of deleted records back to the system (the file and its
  // log shrink) when a quarter of the file is free, as the start after an
  // exit that deleted a capture finds it; the number of pages given back.
  // Writes queued meanwhile wait for it.
  utils::Result<std::uint64_t> reclaim_space() const;

  // How long after its start the clear of the unkept sessions stops removing
  // body files (kBodyRemovalBudget in the program); unset, it removes all.
  void set_body_removal_budget(std::chrono::milliseconds budget) noexcept { body_removal_budget_ = budget; }

  const std::filesystem::path& body_cache_dir() const noexcept { return body_cache_dir_; }
  const DbPool& pool() const noexcept { return pool_; }

 private:
  utils::Result<void> truncate_log_on(Connection& conn) const;

  DbPool pool_;
  std::filesystem::path body_cache_dir_;
  // The schema holds the URL index of the list's domain filter.
  bool url_index_ = false;
  std::optional<std::chrono::milliseconds> body_removal_budget_;
  // Kept between calls of the statistics (stats_tally.hpp).
  std::shared_ptr<StatsTallies> tallies_;
};

}  // namespace vantrel::storage
