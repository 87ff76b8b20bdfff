// Writes to the session database from many threads share commits. A writer
// queues its job; the first one to find no batch running becomes the leader,
// takes one pooled connection and runs every queued job inside one transaction,
// then commits and hands each job its own outcome. Under load a commit is paid
// once per batch instead of once per row, and writers never wait on SQLite's
// busy sleeps for each other. Each job's statements are atomic on their own: a
// job that fails leaves the others of its batch in place.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "storage/sqlite.hpp"
#include "utils/error.hpp"

namespace vantrel::storage {

class Pool;

// A borrowed callable `Result<void>(Connection&)`; it lives on its caller's
// stack for as long as the caller waits.
class WriteJob {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, WriteJob>)
  WriteJob(F& f) noexcept  // NOLINT: implicit on purpose
      : object_(&f), call_([](void* o, Connection& c) -> utils::Result<void> { return (*static_cast<F*>(o))(c); }) {}
  utils::Result<void> operator()(Connection& c) const { return call_(object_, c); }

 private:
  void* object_;
  utils::Result<void> (*call_)(void*, Connection&);
};

class WriteQueue {
 public:
  explicit WriteQueue(Pool& pool) : pool_(pool) {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Runs `job` in the next batch and returns once that batch has committed or
  // failed. The result is the job's own error, or a DatabaseError of
  // `failure_prefix` and SQLite's text when its batch could not be committed, or
  // "Failed to get DB connection: " and the pool's text.
  utils::Result<void> run(std::string_view failure_prefix, WriteJob job);

  // Jobs waiting for a batch now (not counting a batch that runs).
  std::size_t queued();

  // Jobs in one transaction at most; a larger queue is split.
  static constexpr std::size_t kMaxBatch = 256;
  // Batches a leader runs for others once its own job is done.
  static constexpr int kExtraBatches = 8;

 private:
  struct Pending;
  void lead(Pending& own, std::unique_lock<std::mutex>& lock);
  void run_batch(Pending** jobs, std::size_t count);

  Pool& pool_;
  std::mutex mutex_;
  Pending* head_ = nullptr;  // queued jobs, oldest first
  Pending* tail_ = nullptr;
  bool leading_ = false;
};

}  // namespace vantrel::storage
