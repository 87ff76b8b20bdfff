// A connection store for tests: keeps every row it is given, in order, can fail
// the next writes with queued errors, and can hold every write until a test
// lets it go (`before_write`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/session_storage.hpp"

namespace vantrel::testing_support {

class RecordingConnectionStorage final : public core::ConnectionStorage {
 public:
  // Runs at the start of every write, outside the store's lock.
  std::function<void()> before_write;

  void fail_next(utils::ProxyError error) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(error));
  }
  std::vector<core::Connection> saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  // Whether `n` rows were written within `limit`.
  bool wait_saved(std::size_t n, std::chrono::seconds limit) const {
    std::unique_lock lock(mutex_);
    return saved_cv_.wait_for(lock, limit, [&] { return saved_.size() >= n; });
  }

  utils::Result<void> save_connection(const core::Connection& connection) const override {
    if (before_write) before_write();
    std::lock_guard lock(mutex_);
    if (!failures_.empty()) {
      auto e = std::move(failures_.front());
      failures_.pop_front();
      return utils::fail(std::move(e));
    }
    saved_.push_back(connection);
    saved_cv_.notify_all();
    return {};
  }
  utils::Result<std::optional<core::Connection>> get_connection(std::string_view) const override {
    return std::nullopt;
  }
  utils::Result<void> update_connection_state(std::string_view, core::ConnectionState) const override { return {}; }
  utils::Result<void> close_connection(std::string_view, const std::optional<core::CloseReason>&,
                                       const std::optional<std::string>&) const override {
    return {};
  }
  utils::Result<std::vector<core::Connection>> list_active_connections() const override { return saved(); }
  utils::Result<void> update_server_addr(std::string_view, const core::SocketAddr&) const override { return {}; }
  utils::Result<std::vector<core::Connection>> list_connections() const override { return saved(); }
  utils::Result<std::uint64_t> cleanup_orphan_connections(std::span<const std::string>) const override {
    return std::uint64_t{0};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<utils::ProxyError> failures_;
  mutable std::vector<core::Connection> saved_;
  mutable std::condition_variable saved_cv_;
};

}  // namespace vantrel::testing_support
