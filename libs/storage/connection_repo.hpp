// The connection store on SQLite: one row of the `connections` table per
// accepted client connection, written when it is accepted and again when it
// closes, and removed once no session refers to it. The repository holds only
// the pool, so one shared instance serves every thread.
#pragma once

#include <memory>

#include "core/session_storage.hpp"
#include "core/storage_writer.hpp"
#include "storage/db_pool.hpp"

namespace vantrel::storage {

class ConnectionRepository final : public core::ConnectionStorage {
 public:
  static std::shared_ptr<ConnectionRepository> create(DbPool pool);
  explicit ConnectionRepository(DbPool pool);

  utils::Result<void> save_connection(const core::Connection& connection) const override;
  // The same save for the writer's queue; `done` gets its outcome on the writer's thread.
  static std::unique_ptr<WriteRequest> save_request(core::Connection connection, core::WriteOutcome done);
  utils::Result<std::optional<core::Connection>> get_connection(std::string_view id) const override;
  utils::Result<void> update_connection_state(std::string_view id, core::ConnectionState state) const override;
  utils::Result<void> close_connection(std::string_view id, const std::optional<core::CloseReason>& reason,
                                       const std::optional<std::string>& message) const override;
  utils::Result<std::vector<core::Connection>> list_active_connections() const override;
  utils::Result<void> update_server_addr(std::string_view id, const core::SocketAddr& addr) const override;
  utils::Result<std::vector<core::Connection>> list_connections() const override;
  utils::Result<std::uint64_t> cleanup_orphan_connections(std::span<const std::string> candidate_ids) const override;
  utils::Result<std::uint64_t> cleanup_closed_orphan_connections(
      std::span<const std::string> candidate_ids) const override;

  const DbPool& pool() const noexcept { return pool_; }

 private:
  DbPool pool_;
};

}  // namespace vantrel::storage
