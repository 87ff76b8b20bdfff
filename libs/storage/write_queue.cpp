#include "storage/write_queue.hpp"

#include <algorithm>
#include <utility>

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include "storage/db_pool.hpp"
#include "utils/log.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel::storage {

namespace {

// A blocking caller's write: it lives on the caller's stack while it waits.
class WaitedRequest final : public WriteRequest {
 public:
  WaitedRequest(std::string_view prefix, WriteJob job) : prefix_(prefix), job_(job) {}

  utils::Result<void> run(Connection& db) override { return job_(db); }
  void finish(utils::Result<void> outcome) noexcept override {
    std::lock_guard lock(mutex_);
    result_ = std::move(outcome);
    done_ = true;
    // Under the lock: the caller may return, and this object go, as soon as it sees done_.
    cv_.notify_one();
  }
  std::string_view failure_prefix() const noexcept override { return prefix_; }

  utils::Result<void> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    return std::move(result_);
  }

 private:
  std::string_view prefix_;
  WriteJob job_;
  std::mutex mutex_;
  std::condition_variable cv_;
  utils::Result<void> result_;
  bool done_ = false;
};

// Savepoint and transaction statements, prepared once on the writer's connection.
constexpr std::string_view kBegin = "BEGIN IMMEDIATE";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kSavepoint = "SAVEPOINT write";
constexpr std::string_view kRelease = "RELEASE write";
constexpr std::string_view kRollbackTo = "ROLLBACK TO write";

utils::Result<void> run_cached(Connection& db, std::string_view sql) {
  auto st = db.prepare_cached(sql);
  if (!st) return utils::fail(std::move(st.error()));
  return (*st)->run();
}

const auto& writer_log() {
  static const auto log = utils::log::logger("vantrel_storage::writer");
  return log;
}

// The database turned the last statement down for now: another connection
// holds its lock, or the disk has no room. Trying again later may succeed.
bool refused_for_now(const Connection& db) {
  const int code = sqlite3_errcode(db.raw()) & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_FULL;
}

}  // namespace

// Shared with the thread that destroys finished writes, which holds it too:
// the last write it destroys may hold the last reference that keeps the
// queue itself alive.
struct WriteQueue::Retired {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<WriteRequest*> requests;
  std::size_t held = 0;  // handed over and not destroyed yet
  bool stopping = false;
};

void WriteQueue::retire_loop(const std::shared_ptr<Retired>& retired) {
  std::vector<WriteRequest*> taken;
  for (;;) {
    {
      std::unique_lock lock(retired->mutex);
      retired->wake.wait(lock, [&] { return retired->stopping || !retired->requests.empty(); });
      if (retired->requests.empty()) return;  // stopping, with nothing left
      taken.swap(retired->requests);
    }
    for (WriteRequest* request : taken) delete request;
    std::lock_guard lock(retired->mutex);
    retired->held -= taken.size();
    taken.clear();
  }
}

void WriteQueue::retire(std::vector<WriteRequest*>& done) {
  if (done.empty()) return;
  bool handed = false;
  bool wake = false;
  {
    std::lock_guard lock(retired_->mutex);
    if (retired_->held + done.size() <= kMaxRetired) {
      wake = retired_->requests.empty();
      retired_->requests.insert(retired_->requests.end(), done.begin(), done.end());
      retired_->held += done.size();
      handed = true;
    }
  }
  if (wake) retired_->wake.notify_one();
  // Behind by more than that: the writer frees them itself, so the memory
  // they hold stays bounded.
  if (!handed) {
    for (WriteRequest* request : done) delete request;
  }
  done.clear();
}

WriteQueue::WriteQueue(Opener open, std::size_t capacity, std::chrono::milliseconds cache_release_after,
                       StallLimits stall)
    : open_(std::move(open)),
      capacity_(capacity),
      cache_release_after_(cache_release_after),
      admitted_(capacity),
      stall_(stall),
      refused_(stall.notice_interval),
      retired_(std::make_shared<Retired>()) {
  finished_.reserve(kMaxBatch);
  retirer_ = std::thread([retired = retired_] { retire_loop(retired); });
  copier_ = std::thread([this] { copy_loop(); });
  thread_ = std::thread([this] { loop(); });
  thread_id_ = thread_.get_id();
}

WriteQueue::~WriteQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(copy_mutex_);
    copy_stopping_ = true;
  }
  copy_wake_.notify_one();
  if (copier_.joinable()) copier_.join();
  {
    std::lock_guard lock(retired_->mutex);
    retired_->stopping = true;
  }
  retired_->wake.notify_one();
  if (retirer_.joinable()) {
    // Destroyed by a write that thread destroys: it ends on its own, with
    // the state it shares kept alive by its own reference.
    if (retirer_.get_id() == std::this_thread::get_id()) {
      retirer_.detach();
    } else {
      retirer_.join();
    }
  }
}

int WriteQueue::on_log_written(void* self, sqlite3*, const char*, int frames) {
  static_cast<WriteQueue*>(self)->log_frames_ = frames;
  return SQLITE_OK;
}

void WriteQueue::after_commit() {
  if (log_frames_ >= kRestartFrames) {
    // The copier has taken most of it: what is left is short, and once all
    // is copied the next write starts the log from its beginning.
    int in_log = 0;
    int copied = 0;
    (void)sqlite3_wal_checkpoint_v2(db_->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied);
    frames_at_wake_ = 0;
    return;
  }
  if (log_frames_ < frames_at_wake_) frames_at_wake_ = 0;  // the log started again
  if (log_frames_ - frames_at_wake_ < kCopyAfterFrames) return;
  frames_at_wake_ = log_frames_;
  {
    std::lock_guard lock(copy_mutex_);
    copy_due_ = true;
  }
  copy_wake_.notify_one();
}

// Copies the log into the database beside the writer. A copy in progress
// holds no lock the writer needs; only the database file's own sync is waited
// for, and here rather than on the writer's thread.
void WriteQueue::copy_loop() {
  std::optional<Connection> db;
  utils::UniqueFd database_file;
  for (;;) {
    {
      std::unique_lock lock(copy_mutex_);
      copy_wake_.wait(lock, [&] { return copy_due_ || copy_stopping_; });
      if (copy_stopping_) return;
      copy_due_ = false;
    }
    if (!db) {
      auto opened = open_();
      // Without a connection of its own the copy waits for the writer's.
      if (!opened) continue;
      db.emplace(std::move(*opened));
      if (const char* path = sqlite3_db_filename(db->raw(), "main"); path != nullptr && *path != '\0') {
        database_file.reset(::open(path, O_RDONLY | O_CLOEXEC));
      }
    }
    int in_log = 0;
    int copied = 0;
    (void)sqlite3_wal_checkpoint_v2(db->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied);
    // A copy that the writer's later frames kept from the end of the log
    // leaves its pages unsynced, and the writer's own copy at the log's
    // restart would then wait for all of them. Synced here, that wait is
    // only for the last few (and this sync costs nothing when SQLite synced).
    if (database_file) (void)::fdatasync(database_file.get());
  }
}

void WriteQueue::push_locked(Entry entry) {
  queue_.push_back(std::move(entry));
  if (queue_.size() == 1) work_.notify_one();
}

std::size_t WriteQueue::places_locked() const noexcept {
  if ((stalled_ || catching_up_) && queued_bytes_ >= stall_.bytes) return 0;
  const std::size_t bound = bound_locked();
  return bound > queued_writes_ ? bound - queued_writes_ : 0;
}

bool WriteQueue::try_reserve(WriterWake& room) {
  std::lock_guard lock(mutex_);
  if (places_locked() == 0) {
    if (room) room_waiters_.push_back(std::move(room));
    return false;
  }
  ++queued_writes_;
  return true;
}

bool WriteQueue::watch_room(WriterWake& room) {
  std::lock_guard lock(mutex_);
  if (places_locked() > 0) return true;
  if (room) room_watchers_.push_back(std::move(room));
  return false;
}

void WriteQueue::queue_reserved(std::unique_ptr<WriteRequest> request) {
  const std::size_t bytes = request->footprint();
  std::lock_guard lock(mutex_);
  queued_bytes_ += bytes;
  push_locked(Entry{request.release(), true, {}, bytes});
}

utils::Result<void> WriteQueue::run(std::string_view failure_prefix, WriteJob job) {
  if (on_writer_thread()) {
    // From a write's own completion: the batch has ended, the connection is
    // free, and waiting for the queue would wait for ourselves.
    if (!db_) return utils::fail(prefixed_error("Failed to get DB connection: ", "the writer has no connection"));
    return job(*db_);
  }
  WaitedRequest request(failure_prefix, job);
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return places_locked() > 0; });
    ++queued_writes_;
    queued_bytes_ += request.footprint();
    push_locked(Entry{&request, false, {}, request.footprint()});
  }
  return request.wait();
}

utils::Result<void> WriteQueue::run_alone(WriteJob job) {
  auto run_here = [this, job]() -> utils::Result<void> {
    if (auto opened = open_connection(); !opened) return opened;
    auto r = job(*db_);
    after_commit();
    return r;
  };
  if (on_writer_thread()) return run_here();
  // A flush runs on the writer's thread between batches, when no transaction is open.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<utils::Result<void>> result;
  queue_flush([&] {
    auto r = run_here();
    std::lock_guard lock(mutex);
    result = std::move(r);
    cv.notify_one();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

void WriteQueue::queue_flush(WriterWake done) {
  std::lock_guard lock(mutex_);
  push_locked(Entry{nullptr, false, std::move(done), 0});
}

std::size_t WriteQueue::queued() {
  std::lock_guard lock(mutex_);
  return queued_writes_;
}

std::size_t WriteQueue::admitted() {
  std::lock_guard lock(mutex_);
  return bound_locked();
}

bool WriteQueue::stalled() {
  std::lock_guard lock(mutex_);
  return stalled_;
}

bool WriteQueue::catching_up() {
  std::lock_guard lock(mutex_);
  return catching_up_;
}

std::size_t WriteQueue::queued_bytes() {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

void WriteQueue::take_waiters_locked(std::vector<WriterWake>& woken) {
  // As many waiters as there are places now, first come first woken: the
  // others keep waiting where they are instead of all retrying for a few
  // places (with many waiting, that cost grew with the square of them).
  const std::size_t wake = std::min(places_locked(), room_waiters_.size());
  woken.insert(woken.end(), std::make_move_iterator(room_waiters_.begin()),
               std::make_move_iterator(room_waiters_.begin() + static_cast<std::ptrdiff_t>(wake)));
  room_waiters_.erase(room_waiters_.begin(), room_waiters_.begin() + static_cast<std::ptrdiff_t>(wake));
  if (places_locked() > 0) {
    woken.insert(woken.end(), std::make_move_iterator(room_watchers_.begin()),
                 std::make_move_iterator(room_watchers_.end()));
    room_watchers_.clear();
  }
}

void WriteQueue::loop() {
  std::vector<Entry> batch;
  batch.reserve(kMaxBatch);
  std::vector<WriterWake> woken;
  // Pages were read or written since the cache was last given back.
  bool cache_used = false;
  for (;;) {
    std::optional<Entry> flush;
    {
      std::unique_lock lock(mutex_);
      const auto has_work = [&] { return stopping_ || !queue_.empty(); };
      if (upkeep_at_) {
        if (!work_.wait_until(lock, *upkeep_at_, has_work)) {
          lock.unlock();
          keep_up(0);
          continue;
        }
      } else if (!cache_used) {
        work_.wait(lock, has_work);
      } else if (!work_.wait_for(lock, cache_release_after_, has_work)) {
        // Idle: every page is clean after the last commit, so all of them go.
        lock.unlock();
        if (db_) sqlite3_db_release_memory(db_->raw());
        // No row for a while means no traffic: the heap that a burst of
        // exchanges left free between live blocks goes back to the system
        // too, which free() alone does only for the heap's top.
        ::malloc_trim(0);
        cache_used = false;
        continue;
      }
      if (queue_.empty()) return;  // stopping, with nothing left
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        if (entry.request == nullptr) {
          // Everything queued before it is in this batch.
          flush = std::move(entry);
          break;
        }
        queued_bytes_ -= entry.bytes;
        batch.push_back(std::move(entry));
      }
      queued_writes_ -= batch.size();
      take_waiters_locked(woken);
    }
    // Waiters refill the queue while this batch runs.
    room_.notify_all();
    for (auto& wake : woken) wake();
    woken.clear();
    if (!batch.empty() && !refused_cause_.empty()) {
      // Stopping while the database refuses: what is left is given up at
      // once, instead of each batch waiting for the lock in turn.
      for (Entry& entry : batch) {
        entry.request->finish(utils::fail(prefixed_error(entry.request->failure_prefix(), refused_cause_)));
        if (entry.owned) delete entry.request;
      }
    } else if (!batch.empty()) {
      // The batch that opens the writer's connection pays for the opening,
      // which says nothing of the pace of writes.
      const bool opens = !db_;
      const auto began = std::chrono::steady_clock::now();
      bool last_try = false;
      bool refused = false;
      while (!run_batch(batch, last_try)) {
        refused = true;
        std::unique_lock lock(mutex_);
        const std::size_t held = batch.size() + queued_writes_;
        lock.unlock();
        tell_refused(held);
        // Refused for now: the batch waits here and the queue takes writes up
        // to the stall limits meanwhile (past them the callers wait). Only a
        // queue that is stopping makes the next try the last.
        lock.lock();
        if (!stalled_) {
          stalled_ = true;
          catching_up_ = true;
          take_waiters_locked(woken);
        }
        lock.unlock();
        room_.notify_all();
        for (auto& wake : woken) wake();
        woken.clear();
        lock.lock();
        work_.wait_for(lock, kRetryDelay, [&] { return stopping_; });
        last_try = stopping_;
      }
      if (refused && last_try) refused_cause_ = refusal_text_.empty() ? std::string("database is locked") : refusal_text_;
      if (refused_told_ && !last_try) {
        refused_told_ = false;
        (void)refused_.succeeded();
        VANTREL_LOG_INFO(writer_log(), "The database takes writes again");
      }
      cache_used = true;
      const auto ended = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex_);
      stalled_ = false;
      // The backlog of a refusal is written at the writer's pace while the
      // queue goes on taking writes; the usual bound is back once it is short.
      if (catching_up_ && queued_writes_ <= admitted_) catching_up_ = false;
      // The time the database refused writes says nothing of its pace.
      if (!refused && !opens) {
        const double cost =
            std::chrono::duration<double>(ended - began).count() / static_cast<double>(batch.size());
        write_cost_ = write_cost_ == 0 ? cost : 0.75 * write_cost_ + 0.25 * cost;
        const double window = std::chrono::duration<double>(kCommitWindow).count();
        const auto paced = static_cast<std::size_t>(std::min(window / write_cost_, static_cast<double>(capacity_)));
        admitted_ = std::min(capacity_, std::max(kMinAdmitted, paced));
      }
    }
    const std::size_t written = refused_cause_.empty() ? batch.size() : 0;
    batch.clear();
    if (flush) flush->flushed();
    keep_up(written);
  }
}

void WriteQueue::keep_up(std::size_t written) {
  upkeep_at_.reset();
  since_upkeep_ += written;
  if (written > 0 && !upkeep_due_) {
    upkeep_due_ = true;
    due_since_ = std::chrono::steady_clock::now();
  }
  if (!upkeep_due_ || !db_ || !refused_cause_.empty()) return;
  for (;;) {
    std::shared_ptr<WriterUpkeep> upkeep;
    bool waiting = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      upkeep = upkeep_;
      waiting = !queue_.empty();
    }
    if (!upkeep) return;
    // Writes that wait come first, until the upkeep would fall too far behind.
    if (since_upkeep_ < kUpkeepEvery) {
      if (waiting) return;
      if (const auto at = due_since_ + kUpkeepDelay; std::chrono::steady_clock::now() < at) {
        upkeep_at_ = at;
        return;
      }
    }
    since_upkeep_ = 0;
    Connection& db = *db_;
    // Refused or failed, it is tried again after the next batch; a reader
    // that needs it current does the rest itself.
    if (auto r = run_cached(db, kBegin); !r) return;
    auto more = upkeep->step(db);
    if (more) {
      if (auto r = run_cached(db, kCommit); !r) more = utils::fail(std::move(r.error()));
    }
    if (!more) {
      VANTREL_LOG_DEBUG(writer_log(), "The upkeep after writes failed: {}", more.error().text());
      if (!db.autocommit()) (void)db.exec("ROLLBACK");
      return;
    }
    after_commit();
    if (!*more) {
      upkeep_due_ = false;
      return;
    }
    if (waiting) return;
  }
}

void WriteQueue::set_upkeep(std::shared_ptr<WriterUpkeep> upkeep) {
  std::lock_guard lock(mutex_);
  upkeep_ = std::move(upkeep);
}

void WriteQueue::tell_refused(std::size_t held) {
  const std::string& cause = refusal_text_;
  if (!refused_.failed(cause)) return;
  refused_told_ = true;
  VANTREL_LOG_WARN(writer_log(), "The database refuses writes for now ({}): {} writes wait, tried again every {} ms",
                   cause, held, kRetryDelay.count());
}

utils::Result<void> WriteQueue::open_connection() {
  if (db_) return {};
  auto opened = open_();
  if (!opened) return utils::fail(prefixed_error("Failed to get DB connection: ", opened.error().text()));
  db_.emplace(std::move(*opened));
  // Replaces the copy after every commit that the pool's setting asks for.
  sqlite3_wal_hook(db_->raw(), &WriteQueue::on_log_written, this);
  // A lock another process holds puts the batch back soon, instead of
  // keeping every caller waiting for the pool's busy timeout.
  db_->set_busy_timeout(static_cast<int>(kBusyWait.count()));
  return {};
}

bool WriteQueue::run_batch(std::vector<Entry>& batch, bool last_try) {
  const std::size_t count = batch.size();
  std::vector<utils::Result<void>> results(count);
  auto finish_all = [&] {
    for (std::size_t i = 0; i < count; ++i) {
      WriteRequest* request = batch[i].request;
      request->finish(std::move(results[i]));
      if (batch[i].owned) finished_.push_back(request);
    }
    retire(finished_);
  };
  auto fail_from = [&](std::size_t from, std::size_t to, std::string_view cause) {
    for (std::size_t k = from; k < to; ++k) {
      if (results[k]) results[k] = utils::fail(prefixed_error(batch[k].request->failure_prefix(), cause));
    }
  };

  if (auto opened = open_connection(); !opened) {
    for (auto& r : results) r = utils::fail(opened.error());
    finish_all();
    return true;
  }
  Connection& db = *db_;

  std::size_t first_open = 0;  // the first write of the open transaction
  auto begin = [&](std::size_t from) {
    if (auto r = run_cached(db, kBegin); !r) {
      fail_from(from, count, r.error().text());
      return false;
    }
    first_open = from;
    return true;
  };
  // The database's own words for a refusal, taken before any other statement
  // can replace them.
  const auto refused = [&](std::string cause) {
    refusal_text_ = std::move(cause);
    return false;
  };
  if (!begin(0)) {
    if (!last_try && refused_for_now(db)) return refused(db.last_error());
    finish_all();
    return true;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const bool saved_point = !batch[i].request->single_statement();
    if (auto r = saved_point ? run_cached(db, kSavepoint) : utils::Result<void>{}; !r) {
      results[i] = utils::fail(prefixed_error(batch[i].request->failure_prefix(), r.error().text()));
    } else {
      results[i] = batch[i].request->run(db);
    }
    if (db.autocommit()) {
      // The error (a full disk, an I/O error) ended the whole transaction,
      // and with it the writes before this one that had succeeded. Nothing
      // of the batch is committed yet: one the database refused for now is
      // tried again whole.
      if (!last_try && refused_for_now(db)) return refused(db.last_error());
      fail_from(first_open, i, db.last_error());
      if (i + 1 < count && !begin(i + 1)) break;
      first_open = i + 1;
      continue;
    }
    if (!saved_point) continue;
    if (!results[i]) (void)run_cached(db, kRollbackTo);
    (void)run_cached(db, kRelease);
  }
  if (!db.autocommit()) {
    if (auto r = run_cached(db, kCommit); !r) {
      const bool again = !last_try && refused_for_now(db);
      // A COMMIT that fails for a full disk has ended the transaction itself;
      // a ROLLBACK then would only fail, with words of its own.
      if (!db.autocommit()) (void)db.exec("ROLLBACK");
      if (again) return refused(r.error().text());
      fail_from(first_open, count, r.error().text());
    }
  }
  finish_all();
  after_commit();
  return true;
}

}  // namespace vantrel::storage
