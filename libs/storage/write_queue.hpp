// The one writer of the session database: a thread of its own with a bounded
// queue and a connection of its own. It takes up to kMaxBatch queued writes
// into one transaction, each inside a savepoint of its own, so a commit is paid
// once per batch instead of once per row, while a write that fails rolls back
// only its own statements and learns its own error; the others commit. Writes
// land in the order they were queued, so a connection's row queued before its
// sessions is in place when they are inserted. Reads never come here: they use
// the pool.
//
// What waits in the queue is lost if the process is killed, so the queue
// takes no more than the writer gets through in about kCommitWindow at the
// pace it has been writing (never fewer than kMinAdmitted, never more than
// its capacity): a slow disk holds the callers back instead of letting the
// backlog grow.
//
// A database that refuses writes for now (another process holds its lock, the
// disk is full) loses nothing: the writer keeps the batch and tries it again
// every kRetryDelay, and meanwhile the queue takes writes up to StallLimits
// (a count and the memory they hold), so the callers go on instead of waiting
// for the database, until the backlog is written. Past those limits the
// callers wait for room as they do behind a slow disk: the proxy slows its
// clients rather than drop their records or grow without bound. Only a queue
// that is stopping gives a refused batch up (each write learns SQLite's error).
// The refusal is logged when it begins and then once a minute, with the number
// of writes waiting, and its end once.
//
// The log is copied back into the database by a second thread of the queue's,
// on a connection of its own, while the writer goes on writing; the writer
// itself only finishes the last few pages now and then, so that the log can
// start again from its beginning instead of growing without end.
//
// The writes a batch ran are destroyed by a third thread (the snapshots and
// encoded rows they hold are freed where the writer does not wait for the
// heap), at most kMaxRetired writes behind; past that the writer frees them.
//
// Between writes the writer also keeps derived data current (WriterUpkeep:
// the URL index follows the rows just written), so that the first reader
// after a burst does not pay for all of it at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/storage_writer.hpp"
#include "storage/sqlite.hpp"
#include "utils/error.hpp"
#include "utils/repeat_notice.hpp"

namespace vantrel::storage {

// One write. run() executes its statements on the writer's connection, inside
// its savepoint (it never begins or commits a transaction itself); finish()
// gets the outcome once the transaction has ended, on the writer's thread, and
// must not block.
class WriteRequest {
 public:
  virtual ~WriteRequest() = default;
  virtual utils::Result<void> run(Connection& db) = 0;
  virtual void finish(utils::Result<void> outcome) noexcept = 0;
  // The text in front of SQLite's when the transaction itself fails
  // ("Failed to save session: ").
  virtual std::string_view failure_prefix() const noexcept = 0;
  // A write that changes the database in one statement needs no savepoint of
  // its own: a statement that fails leaves the transaction as it was.
  virtual bool single_statement() const noexcept { return false; }
  // About how much memory the write holds while it waits (its row, the
  // snapshot it is bound from), for the queue's bound while the database
  // refuses writes.
  virtual std::size_t footprint() const noexcept { return kSmallWrite; }
  static constexpr std::size_t kSmallWrite = 512;
};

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

using core::WriterWake;

// Work the writer does for the database once writes have landed, on its own
// connection: step() does a bounded share of it inside a transaction the
// writer opens and commits, and says whether more is left. The writer runs it
// when nothing waits to be written, at most kUpkeepDelay after the first write
// that called for it (so that a trickle of writes is taken a handful at a
// time), and after every kUpkeepEvery writes even while writes keep coming, so
// it falls no further behind than that.
class WriterUpkeep {
 public:
  virtual ~WriterUpkeep() = default;
  virtual utils::Result<bool> step(Connection& db) = 0;
};

// What the queue takes while the database refuses writes (and until the
// backlog is written), and how often the refusal is told.
struct StallLimits {
  // Past these the callers wait (the proxy slows its clients) rather than
  // the process growing: a waiting row holds about 5-11 KB in fact, more than
  // its own account, so these keep the wait within some 20-45 MB. Every
  // waiting row is in the row journal as well, so the bound costs no record.
  std::size_t writes = 4'096;
  // By the writes' own account of what they hold (WriteRequest::footprint).
  std::size_t bytes = std::size_t{20} << 20;
  std::chrono::milliseconds notice_interval = utils::RepeatNotice::kInterval;
};

class WriteQueue {
 public:
  // Opens the writer's connection, configured like the pool's.
  using Opener = std::function<utils::Result<Connection>()>;

  // Once no write has come for `cache_release_after`, the connection's page
  // cache (up to the writer connection's cache size, 4 MB) is given back; the next
  // write reads what it needs again.
  explicit WriteQueue(Opener open, std::size_t capacity = kDefaultCapacity,
                      std::chrono::milliseconds cache_release_after = kCacheReleaseAfter, StallLimits stall = {});
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;
  // Runs what is queued, then stops the thread.
  ~WriteQueue();

  // Takes a place in the queue and returns true when there is room; with the
  // queue full, keeps `room` (unless it is empty), calls it once there may be
  // room, and returns false. A place taken must be filled by queue_reserved.
  bool try_reserve(WriterWake& room);
  void queue_reserved(std::unique_ptr<WriteRequest> request);
  // The same answer as try_reserve without taking the place; `room` is
  // called the next time places open, however many callers wait for one.
  bool watch_room(WriterWake& room);

  // For callers on blocking threads: waits for room, runs `job` in the next
  // batch and returns once that batch has ended. The result is the job's own
  // error, or a DatabaseError of `failure_prefix` and SQLite's text when its
  // transaction could not be committed, or "Failed to get DB connection: " and
  // the text of the failed opening.
  utils::Result<void> run(std::string_view failure_prefix, WriteJob job);

  // For callers on blocking threads: runs `job` on the writer's connection
  // once every write queued before it has landed, outside any transaction
  // (the job begins and ends its own), for what a transaction cannot change,
  // such as the connection's enforcement of foreign keys. Writes queued after
  // it wait for it.
  utils::Result<void> run_alone(WriteJob job);

  // `done` runs once every write queued before it has finished. Not bounded.
  // It does not wait for the upkeep those writes call for.
  void queue_flush(WriterWake done);

  // The upkeep the writer runs after writes (replacing any before); none
  // stops it.
  void set_upkeep(std::shared_ptr<WriterUpkeep> upkeep);

  // Writes waiting now (not counting a batch that runs).
  std::size_t queued();
  std::size_t capacity() const noexcept { return capacity_; }
  // How many writes the queue takes now.
  std::size_t admitted();
  // The footprints of the writes waiting now.
  std::size_t queued_bytes();

  static constexpr std::size_t kDefaultCapacity = 4096;
  // Writes in one transaction at most.
  static constexpr std::size_t kMaxBatch = 256;
  // Writes after which the upkeep runs even while more wait.
  static constexpr std::size_t kUpkeepEvery = 1024;
  // How long the upkeep waits for more writes to take with it.
  static constexpr std::chrono::milliseconds kUpkeepDelay{100};
  // The writer's page cache goes back once it has had nothing to do this long.
  static constexpr std::chrono::milliseconds kCacheReleaseAfter{2000};
  // Log pages written since the copier last ran that make it run again.
  static constexpr int kCopyAfterFrames = 2000;
  // A log this long is finished by the writer itself, so it starts again.
  static constexpr int kRestartFrames = 10000;
  static constexpr std::chrono::milliseconds kCommitWindow{100};
  static constexpr std::size_t kMinAdmitted = 64;
  // How long the writer's connection waits for a lock another process holds
  // before the batch is put back, and how long it waits before trying again.
  static constexpr std::chrono::milliseconds kBusyWait{100};
  static constexpr std::chrono::milliseconds kRetryDelay{100};
  // Finished writes waiting to be destroyed at most, off the writer's thread.
  static constexpr std::size_t kMaxRetired = 2 * kMaxBatch;

  // The database refused the last try of a batch, which waits to be tried again.
  bool stalled();
  // A refusal's backlog is still being written: the queue takes writes up to
  // the stall limits.
  bool catching_up();

 private:
  struct Entry {
    WriteRequest* request = nullptr;  // none: a flush
    bool owned = false;
    WriterWake flushed;
    std::size_t bytes = 0;  // its footprint while queued
  };
  void push_locked(Entry entry);  // the entry's place already counted
  void loop();
  // False when the database refused the batch for now: nothing of it was
  // written or finished, and it is to be tried again (unless `last_try`, which
  // finishes every write with its error).
  bool run_batch(std::vector<Entry>& batch, bool last_try);
  // Opens the writer's connection unless it is open; the opening's error.
  utils::Result<void> open_connection();
  // On the writer's thread, after a refused try of `held` writes: a full disk
  // or another process's lock is told, not kept silent while writes pile up.
  void tell_refused(std::size_t held);
  // The bound on writes waiting in the queue now; mutex_ held.
  std::size_t bound_locked() const noexcept { return stalled_ || catching_up_ ? stall_.writes : admitted_; }
  // The places open now; mutex_ held.
  std::size_t places_locked() const noexcept;
  // Hands places that opened to the callers waiting for one; mutex_ held.
  void take_waiters_locked(std::vector<WriterWake>& woken);
  // On the writer's thread, after a commit: the log's length decides whether
  // the copier is woken or the writer finishes the copy itself.
  void after_commit();
  // On the writer's thread, after a batch of `written` writes (or none, when
  // the upkeep's time came): the upkeep's steps, while nothing waits or once
  // it is kUpkeepEvery writes behind.
  void keep_up(std::size_t written);
  void copy_loop();
  // Hands the finished writes of a batch over to be destroyed; the writer's.
  void retire(std::vector<WriteRequest*>& done);
  struct Retired;
  static void retire_loop(const std::shared_ptr<Retired>& retired);
  static int on_log_written(void* self, sqlite3* db, const char* name, int frames);
  bool on_writer_thread() const noexcept { return std::this_thread::get_id() == thread_id_; }

  Opener open_;
  std::size_t capacity_;
  std::chrono::milliseconds cache_release_after_;
  std::optional<Connection> db_;  // the writer thread's only

  std::mutex mutex_;
  std::condition_variable work_;  // something was queued, or stop
  std::condition_variable room_;  // blocking callers wait here
  std::deque<Entry> queue_;
  std::size_t queued_writes_ = 0;  // in queue_, flushes not counted
  std::size_t queued_bytes_ = 0;   // their footprints
  std::size_t admitted_;           // the bound try_reserve and run apply
  StallLimits stall_;
  bool stalled_ = false;           // the database refuses the batch that runs
  bool catching_up_ = false;       // from a refusal until its backlog is written
  // The database's refusals as told, once a minute for one cause; the
  // writer's only.
  utils::RepeatNotice refused_;
  bool refused_told_ = false;
  // Set when a stopping queue gave a refused batch up: SQLite's text, which
  // the writes left then learn at once. The writer's only.
  std::string refused_cause_;
  // Why the database refused the last try, as it said it; the writer's only.
  std::string refusal_text_;
  // Seconds a write has been taking, batches averaged; the writer's only.
  double write_cost_ = 0;
  std::deque<WriterWake> room_waiters_;  // in the order they came
  std::vector<WriterWake> room_watchers_;  // all woken when places open
  std::shared_ptr<WriterUpkeep> upkeep_;
  // Writes since the upkeep last ran, whether it may have work and since
  // when, and when the writer runs it unless writes come first; the writer's
  // only.
  std::size_t since_upkeep_ = 0;
  bool upkeep_due_ = false;
  std::chrono::steady_clock::time_point due_since_;
  std::optional<std::chrono::steady_clock::time_point> upkeep_at_;
  bool stopping_ = false;
  std::thread::id thread_id_;
  std::thread thread_;

  // Pages in the log after the writer's last commit, and when the copier was
  // last woken; the writer thread's only.
  int log_frames_ = 0;
  int frames_at_wake_ = 0;

  std::mutex copy_mutex_;
  std::condition_variable copy_wake_;
  bool copy_due_ = false;
  bool copy_stopping_ = false;
  std::thread copier_;

  // Owned writes that a batch finished, the writer's until retire() hands
  // them over; and what the thread that destroys them shares with the queue.
  std::vector<WriteRequest*> finished_;
  std::shared_ptr<Retired> retired_;
  std::thread retirer_;
};

}  // namespace vantrel::storage
