#include "storage/row_journal.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "storage/snapshot_codec.hpp"

namespace vantrel::storage {

namespace {

constexpr std::uint32_t kFileMagic = 0x4a525456;   // "VTRJ"
constexpr std::uint32_t kEntryMagic = 0x45525456;  // "VTRE"
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kPadKind = 0xffffffff;
// Pages behind the mark go back in pieces this large.
constexpr std::size_t kReleaseChunk = std::size_t{1} << 20;
// The writer maps this much of the ring ahead of the mark in one call each
// piece, so that the callers copying entries in meet no page faults.
constexpr std::size_t kMappedAhead = std::size_t{1} << 20;
// watch_room answers yes while at least this much of the ring is free.
constexpr std::size_t kWatchMargin = std::size_t{1} << 20;

struct FileHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint64_t layout;
  std::uint64_t size;
  std::uint64_t pid;
  std::uint64_t reserved[4];
  // Where the entries not written yet begin, as a place in the stream.
  alignas(64) std::uint64_t mark;
};
static_assert(sizeof(FileHeader) <= RowJournal::kHeaderSize);

struct EntryHeader {
  std::uint32_t magic;
  std::uint32_t kind;
  std::uint64_t position;  // the entry's place in the stream of entries
  std::uint32_t length;    // of the payload
  std::uint32_t payload_sum;
  std::uint32_t header_sum;  // of the fields above
  std::uint32_t written;     // set once the entry's row is written
};
static_assert(sizeof(EntryHeader) == RowJournal::kEntryHeaderSize);

constexpr std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// A quick checksum, eight bytes at a step: it only has to tell bytes a kill
// left half copied from whole ones.
std::uint32_t checksum(const std::byte* p, std::size_t n) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  const auto mix = [&h](std::uint64_t w) {
    h ^= w;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 29;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    mix(w);
  }
  if (i < n) {
    std::uint64_t w = 0;
    std::memcpy(&w, p + i, n - i);
    mix(w);
  }
  mix(0);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::uint32_t header_checksum(const EntryHeader& h) {
  return checksum(reinterpret_cast<const std::byte*>(&h), offsetof(EntryHeader, header_sum));
}

utils::ProxyError os_error(std::string_view what, const std::filesystem::path& path) {
  const int code = errno;
  return utils::ProxyError::other(
      fmt::format("{} {}: {} (os error {})", what, path.string(), std::strerror(code), code));
}

class JournaledWrite final : public WriteRequest {
 public:
  JournaledWrite(std::unique_ptr<WriteRequest> inner, std::shared_ptr<RowJournal> journal, std::uint64_t at)
      : inner_(std::move(inner)), journal_(std::move(journal)), at_(at) {}
  utils::Result<void> run(Connection& db) override { return inner_->run(db); }
  void finish(utils::Result<void> outcome) noexcept override {
    inner_->finish(std::move(outcome));
    journal_->written(at_);
  }
  std::string_view failure_prefix() const noexcept override { return inner_->failure_prefix(); }
  bool single_statement() const noexcept override { return inner_->single_statement(); }
  std::size_t footprint() const noexcept override { return inner_->footprint(); }

 private:
  std::unique_ptr<WriteRequest> inner_;
  std::shared_ptr<RowJournal> journal_;
  std::uint64_t at_;
};

}  // namespace

std::string RowJournal::name_prefix(const std::filesystem::path& database) {
  return database.filename().string() + ".rows-";
}

std::filesystem::path RowJournal::path_for(const std::filesystem::path& database, long pid) {
  return database.parent_path() / (name_prefix(database) + std::to_string(pid));
}

utils::Result<std::shared_ptr<RowJournal>> RowJournal::open(const std::filesystem::path& database, std::size_t size) {
  if (size == 0 || size % 8 != 0) return utils::fail(utils::ProxyError::other("journal size must be a multiple of 8"));
  const std::filesystem::path path = path_for(database, ::getpid());
  utils::UniqueFd fd;
  // A start that writes the journals of ended runs may take a file of this
  // name in the moment before it is locked, and remove it: locked, it must
  // still be the file the name leads to.
  for (int attempt = 0;; ++attempt) {
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return utils::fail(os_error("Failed to open the row journal", path));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return utils::fail(os_error("Failed to lock the row journal", path));
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      break;
    }
    if (attempt == 3) return utils::fail(utils::ProxyError::other("the row journal was taken while it was made"));
  }
  const std::size_t total = kHeaderSize + size;
  if (::ftruncate(fd.get(), 0) != 0) return utils::fail(os_error("Failed to size the row journal", path));
  if (const int r = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(total)); r != 0) {
    errno = r;
    auto error = os_error("Failed to allocate the row journal", path);
    (void)::unlink(path.c_str());
    return utils::fail(std::move(error));
  }
  void* map = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) {
    auto error = os_error("Failed to map the row journal", path);
    (void)::unlink(path.c_str());
    return utils::fail(std::move(error));
  }
  auto* header = static_cast<FileHeader*>(map);
  header->version = kVersion;
  header->layout = layout_signature();
  header->size = size;
  header->pid = static_cast<std::uint64_t>(::getpid());
  header->mark = 0;
  header->magic = kFileMagic;
  return std::make_shared<RowJournal>(Private{}, path, std::move(fd), static_cast<std::byte*>(map), size);
}

RowJournal::RowJournal(Private, std::filesystem::path path, utils::UniqueFd fd, std::byte* map, std::size_t size)
    : path_(std::move(path)), fd_(std::move(fd)), map_(map), size_(size) {
  map_ahead(0);
}

RowJournal::~RowJournal() {
  // Places forgotten after the last write still let the mark pass them.
  if (has_forgotten_.load(std::memory_order_acquire)) {
    std::uint64_t any = 0;
    {
      std::lock_guard lock(mutex_);
      if (!forgotten_.empty()) any = forgotten_.front();
    }
    written(any);
  }
  if (mark().load(std::memory_order_acquire) == head_) (void)::unlink(path_.c_str());
  ::munmap(map_, kHeaderSize + size_);
}

std::atomic_ref<std::uint64_t> RowJournal::mark() const noexcept {
  return std::atomic_ref<std::uint64_t>(reinterpret_cast<FileHeader*>(map_)->mark);
}

std::optional<std::uint64_t> RowJournal::place(JournalEntryKind kind, std::string_view payload,
                                               core::WriterWake& room) {
  const std::size_t entry = kEntryHeaderSize + align8(payload.size());
  EntryHeader h{kEntryMagic,
                static_cast<std::uint32_t>(kind),
                0,
                static_cast<std::uint32_t>(payload.size()),
                checksum(reinterpret_cast<const std::byte*>(payload.data()), payload.size()),
                0,
                0};
  std::uint64_t at = 0;
  std::optional<std::uint64_t> behind;
  {
    // Only the place and the header are taken under the lock; the payload is
    // copied beside the other callers. Writes are queued in another order
    // than their entries lie (and an entry may wait for the queue's room):
    // each entry is marked written by itself, and the mark moves over the
    // entries written.
    std::lock_guard lock(mutex_);
    at = head_;
    const std::size_t rest = size_ - static_cast<std::size_t>(at % size_);
    // An entry never wraps: the rest of the ring is skipped instead.
    const std::size_t skip = rest < entry ? rest : 0;
    if (at + skip + entry - mark().load(std::memory_order_acquire) > size_) {
      if (room) {
        waiters_.push_back(Waiter{skip + entry, std::move(room)});
        waiting_.store(true, std::memory_order_release);
      }
      return std::nullopt;
    }
    if (skip > 0) {
      if (skip >= kEntryHeaderSize) {
        EntryHeader pad{kEntryMagic, kPadKind, at, static_cast<std::uint32_t>(skip - kEntryHeaderSize), 0, 0, 0};
        pad.header_sum = header_checksum(pad);
        std::memcpy(map_ + kHeaderSize + at % size_, &pad, sizeof pad);
      }
      at += skip;
    }
    h.position = at;
    h.header_sum = header_checksum(h);
    std::memcpy(map_ + kHeaderSize + at % size_, &h, sizeof h);
    // While the writer is held up (another process locks the database) the
    // entries go on piling up ahead of the mark: the pieces the callers have
    // left behind leave the process too (their bytes stay in the file), so
    // the ring costs no more memory than when the writer keeps up.
    if ((at + entry) / kReleaseChunk != at / kReleaseChunk) behind = at / kReleaseChunk;
    head_ = at + entry;
    published_.store(head_, std::memory_order_release);
  }
  if (behind && size_ % kReleaseChunk == 0 && size_ >= 4 * kMappedAhead) {
    const std::size_t offset = static_cast<std::size_t>((*behind * kReleaseChunk) % size_);
    (void)::madvise(map_ + kHeaderSize + offset, kReleaseChunk, MADV_DONTNEED);
  }
  std::memcpy(map_ + kHeaderSize + at % size_ + kEntryHeaderSize, payload.data(), payload.size());
  return at;
}

void RowJournal::forget(std::uint64_t at) {
  std::lock_guard lock(mutex_);
  forgotten_.push_back(at);
  has_forgotten_.store(true, std::memory_order_release);
}

void RowJournal::written(std::uint64_t at) noexcept {
  std::byte* ring = map_ + kHeaderSize;
  const auto mark_entry = [ring, this](std::uint64_t place) {
    std::atomic_ref<std::uint32_t>(reinterpret_cast<EntryHeader*>(ring + place % size_)->written)
        .store(1, std::memory_order_release);
  };
  mark_entry(at);
  if (has_forgotten_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex_);
    for (const std::uint64_t place : forgotten_) mark_entry(place);
    forgotten_.clear();
    has_forgotten_.store(false, std::memory_order_release);
  }
  // The mark moves over every entry written since it last moved, and stops
  // at the first one not written yet.
  const std::uint64_t before = mark().load(std::memory_order_relaxed);
  const std::uint64_t head = published_.load(std::memory_order_acquire);
  std::uint64_t pos = before;
  while (pos < head) {
    const std::size_t rest = size_ - static_cast<std::size_t>(pos % size_);
    if (rest < kEntryHeaderSize) {
      pos += rest;
      continue;
    }
    auto* h = reinterpret_cast<EntryHeader*>(ring + pos % size_);
    const bool pad = h->kind == kPadKind;
    if (!pad && std::atomic_ref<std::uint32_t>(h->written).load(std::memory_order_acquire) == 0) break;
    pos += kEntryHeaderSize + (pad ? h->length : align8(h->length));
  }
  if (pos == before) return;
  mark().store(pos, std::memory_order_release);
  release_pages(before, pos);
  if (waiting_.load(std::memory_order_acquire)) wake_waiters();
}

// Written entries need no memory of the process: the pages behind the mark
// leave it (their bytes stay in the file) instead of keeping the whole ring
// resident once it has gone round.
void RowJournal::release_pages(std::uint64_t from, std::uint64_t to) noexcept {
  if (size_ % kReleaseChunk != 0 || size_ < 4 * kMappedAhead) return;
  for (std::uint64_t chunk = from / kReleaseChunk; chunk < to / kReleaseChunk; ++chunk) {
    const std::size_t offset = static_cast<std::size_t>((chunk * kReleaseChunk) % size_);
    (void)::madvise(map_ + kHeaderSize + offset, kReleaseChunk, MADV_DONTNEED);
  }
  map_ahead(to);
}

// Mapping a piece in one call costs a fraction of the faults of its pages
// one by one. A kernel without MADV_POPULATE_WRITE leaves the faults to the
// callers.
void RowJournal::map_ahead(std::uint64_t from) noexcept {
  if (size_ % kReleaseChunk != 0 || size_ < 4 * kMappedAhead) return;
  if (mapped_ahead_ < from) mapped_ahead_ = from - from % kReleaseChunk;
  while (mapped_ahead_ < from + kMappedAhead) {
    const std::size_t offset = static_cast<std::size_t>(mapped_ahead_ % size_);
    (void)::madvise(map_ + kHeaderSize + offset, kReleaseChunk, MADV_POPULATE_WRITE);
    mapped_ahead_ += kReleaseChunk;
  }
}

void RowJournal::wake_waiters() {
  std::vector<core::WriterWake> woken;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t used = head_ - mark().load(std::memory_order_acquire);
    std::size_t free = size_ - static_cast<std::size_t>(used);
    std::size_t taken = 0;
    while (taken < waiters_.size() && waiters_[taken].need <= free) {
      free -= waiters_[taken].need;
      woken.push_back(std::move(waiters_[taken].wake));
      ++taken;
    }
    waiters_.erase(waiters_.begin(), waiters_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (free >= kWatchMargin || free >= size_ / 2) {
      for (auto& w : watchers_) woken.push_back(std::move(w));
      watchers_.clear();
    }
    waiting_.store(!waiters_.empty() || !watchers_.empty(), std::memory_order_release);
  }
  for (auto& wake : woken) wake();
}

bool RowJournal::watch_room(core::WriterWake& room) {
  std::lock_guard lock(mutex_);
  const std::uint64_t used = head_ - mark().load(std::memory_order_acquire);
  const std::size_t free = size_ - static_cast<std::size_t>(used);
  if (free >= kWatchMargin || free >= size_ / 2) return true;
  if (room) {
    watchers_.push_back(std::move(room));
    waiting_.store(true, std::memory_order_release);
  }
  return false;
}

std::uint64_t RowJournal::unwritten() const {
  std::lock_guard lock(mutex_);
  return head_ - mark().load(std::memory_order_acquire);
}

std::unique_ptr<WriteRequest> journaled_write(std::unique_ptr<WriteRequest> inner, std::shared_ptr<RowJournal> journal,
                                              std::uint64_t at) {
  return std::make_unique<JournaledWrite>(std::move(inner), std::move(journal), at);
}

bool read_unwritten(std::span<const std::byte> file,
                    utils::FunctionRef<void(JournalEntryKind, std::span<const std::byte>)> visit) {
  if (file.size() < RowJournal::kHeaderSize) return false;
  FileHeader header;
  std::memcpy(&header, file.data(), sizeof header);
  if (header.magic != kFileMagic || header.version != kVersion || header.layout != layout_signature()) return false;
  const std::uint64_t size = header.size;
  if (size == 0 || size % 8 != 0 || file.size() - RowJournal::kHeaderSize < size) return false;
  const std::byte* ring = file.data() + RowJournal::kHeaderSize;
  std::uint64_t at = header.mark;
  // One lap at most: past it only entries of the lap before could be found.
  while (at - header.mark < size) {
    const std::uint64_t rest = size - at % size;
    if (rest < RowJournal::kEntryHeaderSize) {
      at += rest;
      continue;
    }
    EntryHeader h;
    std::memcpy(&h, ring + at % size, sizeof h);
    if (h.magic != kEntryMagic || h.position != at || h.header_sum != header_checksum(h)) break;
    if (h.length > rest - RowJournal::kEntryHeaderSize) break;
    if (h.kind == kPadKind) {
      at += RowJournal::kEntryHeaderSize + h.length;
      continue;
    }
    const std::byte* payload = ring + at % size + RowJournal::kEntryHeaderSize;
    // A payload the kill cut short is that entry's loss alone: the headers
    // after it were written whole.
    if (h.written == 0 && checksum(payload, h.length) == h.payload_sum) {
      visit(static_cast<JournalEntryKind>(h.kind), std::span<const std::byte>(payload, h.length));
    }
    at += RowJournal::kEntryHeaderSize + align8(h.length);
  }
  return true;
}

}  // namespace vantrel::storage
