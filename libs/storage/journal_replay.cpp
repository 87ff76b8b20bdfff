#include "storage/journal_replay.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/connection_repo.hpp"
#include "storage/row_journal.hpp"
#include "storage/snapshot_codec.hpp"
#include "utils/log.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel::storage {

namespace {

namespace fs = std::filesystem;

const auto& journal_log() {
  static const auto log = utils::log::logger("vantrel_storage::journal");
  return log;
}

// A one-time signal between the writer's thread and this one.
class Signal {
 public:
  core::WriterWake wake() {
    return [this] {
      std::lock_guard lock(mutex_);
      done_ = true;
      cv_.notify_one();
    };
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    done_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Queues through the writer's queue, as the run that was killed did, so the
// rows are written many to a transaction and in their order.
class Rewriter {
 public:
  Rewriter(const SessionRepository& sessions, JournalReplay& tally) : sessions_(sessions), tally_(tally) {}

  void queue(std::unique_ptr<WriteRequest> request) {
    WriteQueue& queue = sessions_.pool()->writes();
    for (;;) {
      Signal room;
      core::WriterWake wake = room.wake();
      if (queue.try_reserve(wake)) break;
      room.wait();
    }
    queue.queue_reserved(std::move(request));
  }
  core::WriteOutcome outcome() {
    return [this](utils::Result<void> r) {
      if (!r) failed_.fetch_add(1, std::memory_order_relaxed);
    };
  }
  void finish() {
    Signal flushed;
    sessions_.pool()->writes().queue_flush(flushed.wake());
    flushed.wait();
    tally_.failed += failed_.exchange(0);
  }

 private:
  const SessionRepository& sessions_;
  JournalReplay& tally_;
  std::atomic<std::size_t> failed_{0};
};

// The journals beside `database`, oldest first.
std::vector<fs::path> journals_beside(const fs::path& database) {
  const std::string prefix = RowJournal::name_prefix(database);
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(database.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::error_code time_ec;
    found.emplace_back(it->last_write_time(time_ec), it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> paths;
  for (auto& f : found) paths.push_back(std::move(f.second));
  return paths;
}

void replay_one(const fs::path& path, Rewriter& rewriter, const SessionRepository& sessions, JournalReplay& tally) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return;
  // Its run still holds it.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  const auto size = static_cast<std::size_t>(st.st_size);
  bool readable = size == 0;
  if (size > 0) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map != MAP_FAILED) {
      auto visit = [&](JournalEntryKind kind, std::span<const std::byte> payload) {
        if (kind == JournalEntryKind::Session) {
          if (auto session = decode_session(payload)) {
            ++tally.sessions;
            rewriter.queue(sessions.save_request(std::make_shared<const core::SessionData>(std::move(*session)),
                                                 rewriter.outcome()));
            return;
          }
        } else if (kind == JournalEntryKind::Connection) {
          if (auto connection = decode_connection(payload)) {
            ++tally.connections;
            rewriter.queue(ConnectionRepository::save_request(std::move(*connection), rewriter.outcome()));
            return;
          }
        }
        ++tally.unreadable;
      };
      readable = read_unwritten(std::span<const std::byte>(static_cast<const std::byte*>(map), size), visit);
      // The rows are written before the file goes.
      rewriter.finish();
      ::munmap(map, size);
    }
  }
  if (!readable) {
    ++tally.unreadable;
    VANTREL_LOG_WARN(journal_log(), "The row journal {} is not one this version reads; removed unread", path.string());
  }
  ++tally.journals;
  (void)::unlink(path.c_str());
}

}  // namespace

JournalReplay replay_row_journals(const fs::path& database, const SessionRepository& sessions) {
  JournalReplay tally;
  Rewriter rewriter(sessions, tally);
  for (const fs::path& path : journals_beside(database)) replay_one(path, rewriter, sessions, tally);
  if (tally.sessions > 0 || tally.connections > 0) {
    VANTREL_LOG_INFO(journal_log(),
                     "Wrote {} sessions and {} connections that a run ended before writing them had left in {} "
                     "journals",
                     tally.sessions, tally.connections, tally.journals);
  }
  if (tally.failed > 0) {
    VANTREL_LOG_WARN(journal_log(), "{} rows of the journals of ended runs could not be written", tally.failed);
  }
  return tally;
}

}  // namespace vantrel::storage
