// The rows queued for the writer, kept in a file beside the database until
// they are written, so that a run of the program that is killed (SIGKILL, a
// crash) loses none of them: the next start writes what it finds there. The
// file is mapped into memory, so an entry costs a copy into the page cache
// and no system call; it is not synced, so it serves a killed process, not a
// machine that loses its power.
//
// The file is a fixed-size ring of entries, each with a header holding its
// kind, its length, its place in the stream of entries, checksums and a mark
// set once its row is written; the header in front of the ring holds the
// place before which every entry is written. An entry is placed as soon as
// its row is handed over, before the row waits for room in the queue, so a
// row whose exchange has been answered is in the file even while the writer
// is behind. An entry whose payload a kill cut short is recognised and left
// out, as is a header cut short, which ends the stream. A ring without room
// for an entry counts as a full queue: the caller waits for room, so nothing
// is dropped and the file never grows.
//
// A run owns its journal (<database>.rows-<pid>) through a lock held for the
// process's life, so a start tells the journals of runs that ended from those
// of a copy of the program that still runs on the same home.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage_writer.hpp"
#include "storage/write_queue.hpp"
#include "utils/error.hpp"
#include "utils/function_ref.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel::storage {

enum class JournalEntryKind : std::uint32_t { Session = 1, Connection = 2 };

class RowJournal : public std::enable_shared_from_this<RowJournal> {
  struct Private {};

 public:
  static constexpr std::size_t kDefaultSize = std::size_t{32} << 20;
  // Where the entries begin: the file's header takes the first page.
  static constexpr std::size_t kHeaderSize = 4096;
  static constexpr std::size_t kEntryHeaderSize = 32;

  // Creates this process's journal beside `database`, `size` bytes of ring
  // (a multiple of 8), its disk space allocated up front (a full disk must
  // fail here, not at a write into the mapping).
  static utils::Result<std::shared_ptr<RowJournal>> open(const std::filesystem::path& database,
                                                         std::size_t size = kDefaultSize);
  RowJournal(Private, std::filesystem::path path, utils::UniqueFd fd, std::byte* map, std::size_t size);
  RowJournal(const RowJournal&) = delete;
  RowJournal& operator=(const RowJournal&) = delete;
  // Removes the file when every entry in it has been written; otherwise the
  // next start writes the rest.
  ~RowJournal();

  // Larger entries are not journaled (their rows are queued all the same).
  std::size_t max_entry() const noexcept { return size_ / 4; }

  // Appends `payload` as one entry and returns its place, which the entry's
  // write reports to written() once it has ended. With no room in the ring,
  // keeps `room` (unless it is empty) to call it once entries have been
  // written, and returns none.
  std::optional<std::uint64_t> place(JournalEntryKind kind, std::string_view payload, core::WriterWake& room);
  // The write of the entry at `at` has ended; on the writer's thread.
  void written(std::uint64_t at) noexcept;
  // The entry at `at` will never be written (a later one replaces it): from
  // any thread; the writer marks it with the next entry it marks written.
  void forget(std::uint64_t at);
  // True while the ring has room for more than a few entries; otherwise
  // keeps `room` (unless it is empty) to call it once it has.
  bool watch_room(core::WriterWake& room);

  // Bytes appended and not written yet.
  std::uint64_t unwritten() const;
  const std::filesystem::path& path() const noexcept { return path_; }

  // The journal of the process `pid` beside `database`; the prefix its
  // name begins with.
  static std::filesystem::path path_for(const std::filesystem::path& database, long pid);
  static std::string name_prefix(const std::filesystem::path& database);

 private:
  std::atomic_ref<std::uint64_t> mark() const noexcept;
  void wake_waiters();
  // Behind the mark the pages leave the process, ahead of it they are mapped
  // before the callers reach them; on the writer's thread.
  void release_pages(std::uint64_t from, std::uint64_t to) noexcept;
  void map_ahead(std::uint64_t from) noexcept;

  std::filesystem::path path_;
  utils::UniqueFd fd_;
  std::byte* map_;
  std::size_t size_;

  mutable std::mutex mutex_;
  std::uint64_t head_ = 0;  // where the next entry goes; mutex_
  // The end of the entries whose headers are in place.
  std::atomic<std::uint64_t> published_{0};
  struct Waiter {
    std::size_t need;
    core::WriterWake wake;
  };
  std::vector<Waiter> waiters_;                // mutex_
  std::vector<core::WriterWake> watchers_;     // mutex_
  std::vector<std::uint64_t> forgotten_;       // mutex_
  std::atomic<bool> has_forgotten_{false};
  std::uint64_t mapped_ahead_ = 0;             // the writer's
  std::atomic<bool> waiting_{false};
};

// The write of the journaled entry at `at`: `inner`, and the journal told once it has ended.
std::unique_ptr<WriteRequest> journaled_write(std::unique_ptr<WriteRequest> inner, std::shared_ptr<RowJournal> journal,
                                              std::uint64_t at);

// Reads the entries of a journal file (its whole mapping) that are not
// written yet, in their order: from its mark up to the first header that is
// not whole, leaving out entries marked written and payloads cut short.
// False when the bytes are no journal of this build (a file of another
// version, of other records, or cut short).
bool read_unwritten(std::span<const std::byte> file,
                    utils::FunctionRef<void(JournalEntryKind, std::span<const std::byte>)> visit);

}  // namespace vantrel::storage
